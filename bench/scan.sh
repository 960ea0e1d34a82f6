#!/bin/sh
# Builds the Release client (tests off, central and web hosts on this
# machine) in its own folder and runs the benchmarks with it. Arguments go
# on to scan_bench.py (--messages 1000,10000, --rounds N, --cases ...).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${KV_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DKESTRELVANE_CENTRAL_HOST=127.0.0.1 -DKESTRELVANE_WEB_HOST=127.0.0.1 >/dev/null
cmake --build "$build" --target KestrelvaneClient >/dev/null
exec /usr/bin/python3 "$here/scan_bench.py" "$build/bin/KestrelvaneClient" "$@"
