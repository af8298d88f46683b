#!/usr/bin/env bash
# Installs what building, running and testing need, from Debian's packages (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libsqlite3-dev sqlite3 libssl-dev openssl ca-certificates zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qtbase5-dev qtwebengine5-dev libqt5serialport5-dev libcairo2-dev
  xvfb xauth curl gpsd-clients chromium nginx-light wrk locales
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Two decimal-comma locales, so the tests can run the core and the program as a German or
# French user's desktop does.
for l in de_DE fr_FR; do
  locale -a 2>/dev/null | grep -qx "$l.utf8" || localedef -i "$l" -c -f UTF-8 "$l.UTF-8"
done
