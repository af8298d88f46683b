#!/usr/bin/env bash
# HTTP benchmarks of the core, by hand: bash bench/http_bench.sh [seconds]
#  1. a small reply ("/hostversion") on keep-alive connections, 6 and 64 connections;
#  2. random tiles from a chart pack of 20,000 tiles of 5-40 KB, 6 and 64 connections,
#     next to nginx serving the same tiles as static files in the same run.
# Needs a built tree (build/corerun), wrk, nginx-light and python3. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
# In memory, so the disk (shared, and slow on a VM) does not decide the figures.
work=$(mktemp -d /dev/shm/twbench.XXXXXX)
chmod 755 "$work" # nginx workers run as another user
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
core_port=19981
nginx_port=19982

echo "== making a chart pack of 20000 tiles and the same tiles as files"
python3 - "$work" <<'PY'
import os, random, sqlite3, sys
work = sys.argv[1]
random.seed(7)
os.makedirs(work + "/www/tiles")
db = sqlite3.connect(work + "/A000002.tilecask")
db.executescript("CREATE TABLE tiles (verid INTEGER, zyx INTEGER PRIMARY KEY, png BLOB);"
                 "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);")
keys = []
for i in range(20000):
    key = (12 << 40) | ((i // 200) << 20) | (i % 200)
    png = b"\x89PNG\r\n\x1a\n" + os.urandom(random.randint(5000, 40000) - 8)
    db.execute("INSERT INTO tiles VALUES (NULL, ?, ?)", (key, png))
    with open("%s/www/tiles/%d" % (work, key), "wb") as f:
        f.write(png)
    keys.append(key)
db.commit()
with open(work + "/keys.lua", "w") as f:
    f.write("keys = {" + ",".join(str(k) for k in keys) + "}\n")
PY

for prefix in core nginx; do
  if [ $prefix = core ]; then path="/getTileI/A000002/"; else path="/tiles/"; fi
  cat > "$work/$prefix.lua" <<LUA
dofile("$work/keys.lua")
math.randomseed(11)
request = function()
  return wrk.format("GET", "$path" .. keys[math.random(#keys)])
end
LUA
done

cat > "$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  types { image/png png; }
  default_type image/png;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
NGINX

build/corerun "$work" $core_port > "$work/core.log" &
sleep 0.5
curl -s "http://127.0.0.1:$core_port/getSetState/chartdb=A000002.tilecask" > /dev/null
nginx -c "$work/nginx.conf"
sleep 0.5

run() { # name threads connections url [script]
  local name=$1 t=$2 c=$3 url=$4 script=${5:-}
  local out
  if [ -n "$script" ]; then out=$(wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$script" "$url"); else
    out=$(wrk -t"$t" -c"$c" -d"${secs}s" --latency "$url"); fi
  local rps mbs p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  mbs=$(echo "$out" | awk '/Transfer\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  printf '%-28s %3d conns  %10s req/s  %10s/s  p99 %s\n' "$name" "$c" "$rps" "$mbs" "$p99"
}

echo "== small reply, keep-alive"
run "core /hostversion" 6 6 "http://127.0.0.1:$core_port/hostversion"
run "core /hostversion" 8 64 "http://127.0.0.1:$core_port/hostversion"
echo "== random tiles, keep-alive"
for c in 6 64; do
  t=$([ $c = 6 ] && echo 6 || echo 8)
  run "core /getTileI" $t $c "http://127.0.0.1:$core_port" "$work/core.lua"
  run "nginx static files" $t $c "http://127.0.0.1:$nginx_port" "$work/nginx.lua"
done
