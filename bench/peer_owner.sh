#!/bin/sh
# Builds the owner look-up of the local ports (optimised, on its own) with a
# tiny driver and prints its cost per call. Arguments go on to the driver:
# the number of other open loopback connections (200) and of calls (2000).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
c++ -std=c++20 -O2 -fPIC -I"$root/client/relay" -I"$root/tests/support" \
    "$here/peer_owner_bench.cpp" "$root/client/relay/LocalPeer.cpp" \
    $(pkg-config --cflags --libs Qt6Network) -o "$out/peer_owner_bench"
"$out/peer_owner_bench" "$@"
