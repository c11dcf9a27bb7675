#!/usr/bin/env bash
# Load on a built program against nginx answering the same tiny reply, then many idle
# connections at once, then the time a graceful stop takes.
#   BUILD=build PROGRAM=tidewatch URL_PATH=/ THREADS=4 CONNS=64 DURATION=10s bench/http_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
program=${PROGRAM:-tidewatch}
path=${URL_PATH:-/}
threads=${THREADS:-4}
conns=${CONNS:-64}
duration=${DURATION:-10s}
probe_count=${PROBE_CONNS:-10000}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$path" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}
rps() { awk '/Requests\/sec/ {print $2}' "$1"; }

port=$(free_port)
PORT=$port LOG_LEVEL=error "$build/$program" 2>"$tmp/program.log" &
prog=$!
pids+=("$prog")
wait_up "$port"
echo "== $program on :$port, wrk -t$threads -c$conns -d$duration $path"
wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port$path" | tee "$tmp/prog.wrk"

nport=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    location / {
      default_type application/json;
      return 200 '{}\n';
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
pids+=($!)
wait_up "$nport"
echo "== nginx ($threads workers) on :$nport"
wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$nport$path" | tee "$tmp/nginx.wrk"
ours=$(rps "$tmp/prog.wrk")
theirs=$(rps "$tmp/nginx.wrk")
echo "== requests/s: $program $ours, nginx $theirs, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')"

echo "== $probe_count connections with partial requests"
python3 "$root/bench/conn_probe.py" --port "$port" --pid "$prog" --count "$probe_count" --path "$path"
sleep 3.5  # the partial requests run out of time and their connections end

echo "== graceful stop"
start=$(date +%s%N)
kill -TERM "$prog"
for _ in $(seq 1000); do kill -0 "$prog" 2>/dev/null || break; sleep 0.001; done
wait "$prog" 2>/dev/null || true
echo "SIGTERM to exit: $(( ($(date +%s%N) - start) / 1000000 )) ms"
