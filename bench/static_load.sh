#!/usr/bin/env bash
# Static-file throughput of the panel against nginx on the same files: a small file and a
# 1 MB file under /ui/, each driven by wrk for a few seconds on loopback. Prints requests/s
# for both servers and the panel's share of nginx's figure.
#
# BUILD    build folder holding the hearthpanel binary (default: build)
# WORKERS  nginx worker processes (default: the number of CPUs)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) [ -d "$build" ] || build="$root/$build" ;; esac
build=$(cd "$build" && pwd)
panel="$build/hearthpanel"
workers=${WORKERS:-$(nproc)}
duration=5s

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "static_load: $tool not found" >&2; exit 1; }
done
[ -x "$panel" ] || { echo "static_load: $panel not built" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 5 s for the URL to answer 200.
awaitReady() {
  for _ in $(seq 50); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1" || true)" = 200 ] && return 0
    sleep 0.1
  done
  echo "static_load: $1 did not answer" >&2
  return 1
}

static="$work/etc/static"
mkdir -p "$static"
head -c 1024 /dev/zero | tr '\0' 'a' >"$static/small.txt"
head -c 1048576 /dev/urandom >"$static/large.bin"
chmod -R a+rX "$work/etc"

panelPort=$(freePort)
(cd "$work" && exec env -u BASIC_AUTH_USER -u BASIC_AUTH_PASS PORT="$panelPort" LOG_LEVEL=error \
  "$panel" 2>"$work/panel.log") &
pids+=($!)

nginxPort=$(freePort)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/plain txt; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nginxPort;
    location /ui/ { alias $static/; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)

awaitReady "http://127.0.0.1:$panelPort/ui/small.txt"
awaitReady "http://127.0.0.1:$nginxPort/ui/small.txt"

# Requests per second of one wrk run. Wrong replies void the figure; socket errors (a few
# timeouts under full load) are reported beside it.
measure() {
  local out
  out=$(timeout 60 wrk -t4 -c64 -d"$duration" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "static_load: wrong replies from $1: $(grep 'Non-2xx' <<<"$out")" >&2
    echo 0
    return
  fi
  if grep -q 'Socket errors' <<<"$out"; then
    echo "static_load: $1: $(grep 'Socket errors' <<<"$out" | sed 's/^ *//')" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

printf '%-12s %14s %14s %8s\n' file "panel req/s" "nginx req/s" ratio
for file in small.txt large.bin; do
  p=$(measure "http://127.0.0.1:$panelPort/ui/$file")
  n=$(measure "http://127.0.0.1:$nginxPort/ui/$file")
  ratio=$(awk -v p="$p" -v n="$n" 'BEGIN { if (n > 0) printf "%.2f", p / n; else print "-" }')
  printf '%-12s %14s %14s %8s\n' "$file" "$p" "$n" "$ratio"
done
