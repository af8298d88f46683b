#!/bin/sh
# Builds the core optimised and runs the downloader benchmark: bench/download_bench.sh [MB] [rounds]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-bench"
cmake -S "$root" -B "$out" -DTW_SHELL=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" --target twcore twnohooks -j4 >/dev/null
c++ -O2 -std=c++20 -I"$root" "$root/bench/download_bench.cpp" "$out/libtwcore.a" "$out/libtwnohooks.a" \
    -lsqlite3 -lssl -lcrypto -lz -lpthread -o "$out/download_bench"
exec "$out/download_bench" "$@"
