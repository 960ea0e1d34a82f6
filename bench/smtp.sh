#!/bin/sh
# Builds the Release client as scan.sh does and runs the outgoing-mail
# benchmarks against Postfix's smtp-sink. Arguments go on to smtp_bench.py
# (--rounds N, --cases big,small,many,whitelist).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${KV_BENCH_BUILD:-$root/build-bench}
if [ ! -x /usr/sbin/smtp-sink ]; then
    # Only the tool: no mail system of this machine is set up or left running.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postfix >/dev/null
    systemctl stop postfix 2>/dev/null || true
fi
# The plain relay that the client's figures are read against.
[ -x /usr/bin/socat ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq socat >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DKESTRELVANE_CENTRAL_HOST=127.0.0.1 -DKESTRELVANE_WEB_HOST=127.0.0.1 >/dev/null
cmake --build "$build" --target KestrelvaneClient >/dev/null
exec /usr/bin/python3 "$here/smtp_bench.py" "$build/bin/KestrelvaneClient" "$@"
