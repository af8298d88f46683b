#!/usr/bin/env bash
# Installs the dependencies, builds and starts the desktop program. Without a display
# (no DISPLAY), it runs under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
if [ -x build/shell/tidewisp ]; then
  program=build/shell/tidewisp
else
  # Until the desktop shell is built: the core alone, on the default data folder.
  folder="$HOME/.local/share/tidewisp"
  mkdir -p "$folder"
  exec build/corerun "$folder"
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$program"
fi
exec "$program"
