#!/usr/bin/env bash
# Memory soak of the window: the real program under Xvfb on a temporary home, its start page
# polling the host state every second, for [minutes] (default 30). Once a minute it samples
# the web engine's renderer process: its anonymous memory (smaps_rollup "Anonymous") and
# RSS, and the program's own anonymous memory (RssAnon). At the end it sums up the renderer's
# anonymous memory after the first [warm-up] minutes (default 5): first and last, lowest and
# highest, the drops (the engine's garbage collections) and a least-squares slope per hour.
#   bash bench/window_soak.sh [build folder] [minutes] [start script] [warm-up minutes]
# e.g. bash bench/window_soak.sh                     the program as built, 30 minutes
#      bash bench/window_soak.sh build 15 bench/soakpages/xhr.js
#      TW_SOAK_PROGRAM=build/shell/keyless_bench bash bench/window_soak.sh build 15
# [start script]: a script to serve in place of web/app/start.js (bench/soakpages/ holds the
# variants that tell apart where memory goes); the application pack is then built from a
# copy of web/app with it (the build's apppack) and installed in the home beforehand, so
# the program keeps it. TW_SOAK_PROGRAM names another program than the build's tidewisp
# (build/shell/keyless_bench: the window without its request interceptor).
# Needs xvfb-run. As root it runs in a network namespace of its own, so several soaks can
# run at once, each with its own 127.0.0.1:19999; otherwise that port must be free.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
minutes=${2:-30}
script=${3:-}
warmup=${4:-5}
[ -n "$script" ] && script=$(cd "$(dirname "$script")" && pwd)/$(basename "$script")
here=$(cd "$(dirname "$0")/.." && pwd)
self=$here/bench/window_soak.sh
program=${TW_SOAK_PROGRAM:-$build/shell/tidewisp}
host_version=M.1.16.568

if [ -z "${TW_SOAK_INNER:-}" ]; then
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && TW_SOAK_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$@"' \
      soak "$self" "$build" "$minutes" "$script" "$warmup"
  fi
  if (exec 3<>/dev/tcp/127.0.0.1/19999) 2>/dev/null; then
    echo "port 19999 is taken: end the program that holds it, or run as root" >&2
    exit 1
  fi
  TW_SOAK_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$self" "$build" "$minutes" "$script" "$warmup"
fi

home=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
data="$home/.local/share/tidewisp"
if [ -n "$script" ]; then
  mkdir -p "$data" "$home/web"
  cp -r "$here/web/app" "$home/web/app"
  cp "$script" "$home/web/app/start.js"
  "$build/tools/packs/apppack" --web "$home/web/app" --out "$data/A000001.tilecask" >/dev/null
  cp "$build/tools/packs/A000002.tilecask" "$data/"
  printf '%s' "$host_version" >"$data/version.key"
fi

HOME=$home XDG_DATA_HOME= "$program" >"$home/program.log" 2>&1 &
pid=$!

# The renderer: the descendant of the program that runs the page's compositor thread (the
# engine's zygote forks it, so its command line is the zygote's, without --type=renderer).
renderer() {
  local p
  for p in $(ps -e -o pid=,ppid= | awk -v root="$pid" '
      { parent[$1] = $2 }
      END { for (p in parent) { for (q = parent[p]; q in parent && q != root; q = parent[q]) {}
                                if (q == root) print p } }'); do
    grep -qx Compositor /proc/"$p"/task/*/comm 2>/dev/null && { echo "$p"; return; }
  done
}
field() { awk -v k="$2" '$1 == k ":" { print $2 }' "$1" 2>/dev/null; }

echo "minute  renderer_anon_kB  renderer_rss_kB  program_anon_kB  renderer_pid"
samples=()
first_pid=
for m in $(seq 0 "$minutes"); do
  [ "$m" -gt 0 ] && sleep 60
  kill -0 "$pid" 2>/dev/null || { echo "the program ended; its log:" >&2; cat "$home/program.log" >&2; exit 1; }
  r=$(renderer)
  [ -z "$r" ] && { sleep 5; r=$(renderer); }
  [ -z "$r" ] && { echo "no renderer process" >&2; exit 1; }
  [ -z "$first_pid" ] && first_pid=$r
  [ "$r" != "$first_pid" ] && echo "the renderer was replaced: $first_pid -> $r" >&2
  anon=$(field "/proc/$r/smaps_rollup" Anonymous)
  rss=$(field "/proc/$r/status" VmRSS)
  own=$(field "/proc/$pid/status" RssAnon)
  printf '%6d  %16s  %15s  %15s  %s\n' "$m" "$anon" "$rss" "$own" "$r"
  samples+=("$m $anon")
done

# The engine collects the page's garbage late and then all at once: the line rises for many
# minutes and drops, so the lowest and highest samples and the drops are printed with the
# slope. A drop is a fall of more than DROP_KB from one minute to the next.
printf '%s\n' "${samples[@]}" | awk -v w="$warmup" -v drop_kb=1024 '
  $1 >= w { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2
            if (n == 1) { x0 = $1; y0 = $2; lo = $2; hi = $2 }
            else if (prev - $2 > drop_kb) drops++
            if ($2 < lo) lo = $2; if ($2 > hi) hi = $2
            x1 = $1; y1 = $2; prev = $2 }
  END { if (n < 2) { print "too few samples after the warm-up"; exit }
        slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
        printf "renderer anonymous memory, minute %d to %d: %d kB to %d kB (%+d kB), lowest %d kB, highest %d kB, %d drops; slope %+.0f kB per hour\n",
               x0, x1, y0, y1, y1 - y0, lo, hi, drops, slope * 60 }'
