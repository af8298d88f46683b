#!/usr/bin/env bash
# Time from process start to the page's loadFinished, under Xvfb, on a temporary home: the
# first start (the packs are copied in) and later starts (nothing copied).
#   bash bench/shell_start.sh [build folder] [later starts]
# Needs the build's bench program (target shellstart_bench) and xvfb-run.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
program=$build/shell/shellstart_bench
if [ -z "${TW_BENCH_INNER:-}" ]; then
  TW_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$build" "$runs"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
one() {
  local start end
  start=$(date +%s%N)
  end=$(HOME=$home "$program" 2>/dev/null | awk '/^loadFinished 1/ { print $3 }')
  [ -n "$end" ] || { echo "no loadFinished(true)" >&2; exit 1; }
  echo $(( (end - start) / 1000000 ))
}
echo "first start: $(one) ms"
for i in $(seq "$runs"); do
  echo "later start $i: $(one) ms"
done
