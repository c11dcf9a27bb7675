#!/usr/bin/env bash
# Load on a built program against nginx answering the same tiny reply, then many idle
# connections at once, then the time a graceful stop takes.
#   BUILD=build PROGRAM=tidewatch URL_PATH=/ THREADS=4 CONNS=64 DURATION=10s bench/http_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
program=${PROGRAM:-tidewatch}
path=${URL_PATH:-/}
threads=${THREADS:-4}
conns=${CONNS:-64}
duration=${DURATION:-10s}
probe_count=${PROBE_CONNS:-10000}

make_work http_load

port=$(free_port)
start_server . "$work/program.log" env PORT="$port" LOG_LEVEL=error "$(build_program "$program")"
prog=$server_pid
wait_http "http://127.0.0.1:$port$path"
echo "== $program on :$port, wrk -t$threads -c$conns -d$duration $path"
wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port$path" | tee "$work/prog.wrk"

nport=$(free_port)
start_nginx "$nport" "$threads" "    location / {
      default_type application/json;
      return 200 '{}\n';
    }"
wait_http "http://127.0.0.1:$nport$path"
echo "== nginx ($threads workers) on :$nport"
wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$nport$path" | tee "$work/nginx.wrk"
ours=$(rps "$work/prog.wrk")
theirs=$(rps "$work/nginx.wrk")
echo "== requests/s: $program $ours, nginx $theirs, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')"

echo "== $probe_count connections with partial requests"
python3 "$bench_root/bench/conn_probe.py" --port "$port" --pid "$prog" --count "$probe_count" --path "$path"
sleep 3.5  # the partial requests run out of time and their connections end

echo "== graceful stop"
start=$(date +%s%N)
kill -TERM "$prog"
for _ in $(seq 1000); do kill -0 "$prog" 2>/dev/null || break; sleep 0.001; done
wait "$prog" 2>/dev/null || true
echo "SIGTERM to exit: $(( ($(date +%s%N) - start) / 1000000 )) ms"
