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
  local start out
  start=$(date +%s%N)
  out=$(HOME=$home "$program" 2>/dev/null)
  echo "$out" | grep -q '^loadFinished ' || { echo "no loadFinished(true)" >&2; exit 1; }
  echo "$out" | awk -v s="$start" '{ printf "%s %d ms  ", $1, ($2 - s) / 1000000 } END { print "" }'
}
echo "first start:   $(one)"
for i in $(seq "$runs"); do
  echo "later start $i: $(one)"
done
