#!/usr/bin/env bash
# Builds the two shipped packs from two fresh clones of the current commit, one with every
# file dated years back, each configured and compiled on its own, and fails unless both
# clones give byte-identical packs. Clones only what is committed.
#   bash tools/packs/reproducible.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${1:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for clone in old new; do
  git clone -q --no-hardlinks . "$work/$clone"
done
# The old clone as if checked out long ago: every file and folder dated 2001.
find "$work/old" -path "$work/old/.git" -prune -o -exec touch -h -d '2001-02-03 04:05:06' {} +

for clone in old new; do
  cmake -S "$work/$clone" -B "$work/$clone/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$work/$clone/build" --target twpacks -j"$jobs" >/dev/null
done

failed=0
for pack in A000001.tilecask A000002.tilecask; do
  if cmp "$work/old/build/tools/packs/$pack" "$work/new/build/tools/packs/$pack"; then
    echo "$pack: the same bytes from both clones"
  else
    echo "$pack: the clones built different packs" >&2
    failed=1
  fi
done
exit $failed
