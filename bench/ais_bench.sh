#!/usr/bin/env bash
# AIS decoding benchmark, by hand: bash bench/ais_bench.sh [copies]
# The recorded AIS traffic of tests/data (every !AIVDM/!AIVDO line: types 1-27, one- and
# two-sentence messages, empty payloads), repeated `copies` times (default 100), goes
#  1. through nmea_update and through ProcessAIS alone (bench/ais_bench.cpp, with the page's
#     poll emptying the queue every 1000 sentences), and
#  2. through gpsdecode (Debian gpsd-clients) with JSON and with its compact output,
# in the same run. Needs a built tree (build/libtwcore.a) and gpsdecode.
set -euo pipefail
cd "$(dirname "$0")/.."
copies=${1:-100}
work=$(mktemp -d /tmp/aisbench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --build build --target twcore twnohooks -j4 >/dev/null
g++ -std=c++20 -O2 -I. bench/ais_bench.cpp build/libtwcore.a build/libtwnohooks.a \
    -lsqlite3 -lssl -lcrypto -lpthread -o "$work/ais_bench"

grep -h '^!AIVD[MO]' tests/data/ais-* | tr -d '\r' > "$work/once.nmea"
for _ in $(seq "$copies"); do cat "$work/once.nmea"; done > "$work/stream.nmea"
n=$(wc -l < "$work/stream.nmea")
echo "== stream: $(wc -l < "$work/once.nmea") recorded sentences x $copies = $n sentences"

echo "== this decoder (in process; 5 passes over the stream)"
"$work/ais_bench" "$work/stream.nmea" 5

rate() { # command... ; prints sentences/s of the best of 3 runs
    local best=0
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s.%N)
        "$@" < "$work/stream.nmea" > /dev/null 2>&1
        t1=$(date +%s.%N)
        best=$(python3 -c "print(max($best, $n / ($t1 - $t0)))")
    done
    printf '%.0f' "$best"
}
echo "== gpsdecode $(gpsdecode -V 2>&1 | head -1)"
echo "gpsdecode -u -j -s  $(rate gpsdecode -u -j -s) sentences/s"
echo "gpsdecode -c        $(rate gpsdecode -c) sentences/s"
