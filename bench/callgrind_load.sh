#!/usr/bin/env bash
# Instructions one keep-alive request costs (tidewatch GET /), counted by callgrind, which gives
# the same count for the same binary and inputs however busy the machine is. Each server runs
# under callgrind twice, for FEW and for MANY requests over four keep-alive connections; the
# difference divided by MANY - FEW is one request, start and stop cancelled out. Beside ours: with
# REF_BUILD another build folder's tidewatch, with OTHER_BUILDS "name=folder ..." more of them
# (an engine tried out on a branch, say), and nginx as one process giving the same reply with
# the same header fields.
#   BUILD=build REF_BUILD=/tmp/ref/build FEW=2000 MANY=12000 bench/callgrind_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
few=${FEW:-2000}
many=${MANY:-12000}

ours=$(build_program tidewatch)
if why=$(missing "$ours" valgrind nginx python3); then
  echo "callgrind_load: skipped, $why"
  exit 0
fi
names=(ours)
bins=("$ours")
if [ -n "${REF_BUILD:-}" ]; then
  names+=(ref)
  bins+=("$(BUILD=$REF_BUILD build_program tidewatch)")
fi
for other in ${OTHER_BUILDS:-}; do
  names+=("${other%%=*}")
  bins+=("$(BUILD=${other#*=} build_program tidewatch)")
done
names+=(nginx)
bins+=(nginx)
make_work callgrind_load
client="$bench_root/bench/keepalive_client.py"
cg=(valgrind -q --tool=callgrind --callgrind-out-file="$work/cg.%p")

# Instructions the server BIN (or nginx) executed, in all its threads, serving COUNT requests.
instructions() {
  local bin=$1 count=$2 port
  rm -f "$work"/cg.*
  port=$(free_port)
  if [ "$bin" = nginx ]; then
    start_nginx "$port" 0 "$nginx_tidewatch_root" "${cg[@]}"
    server_pid=$nginx_pid
  else
    start_server . "$work/server.log" env PORT="$port" LOG_LEVEL=error "${cg[@]}" "$bin"
  fi
  for _ in $(seq 300); do
    curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/" && break
    sleep 0.2
  done
  python3 "$client" --port "$port" --count "$count"
  stop_server "$server_pid"
  awk '/^summary:/ { s += $2 } END { print s }' "$work"/cg.*
}

for i in "${!names[@]}"; do
  a=$(instructions "${bins[$i]}" "$few")
  b=$(instructions "${bins[$i]}" "$many")
  echo "${names[$i]}: $(awk -v a="$a" -v b="$b" -v n=$((many - few)) 'BEGIN { printf "%.0f", (b - a) / n }') instructions per request"
done
