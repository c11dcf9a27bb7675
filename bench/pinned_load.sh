#!/usr/bin/env bash
# Keep-alive throughput, CPU per request and latency of a small reply (tidewatch GET /) against
# nginx with two workers, each server pinned to the same two cores and wrk pinned to two others,
# taking turns so that a busy machine weighs on all of them alike; for each number of
# connections in CONNS. With REF_BUILD naming another build folder, that build's tidewatch takes
# its turn too, and so does each of OTHER_BUILDS "name=folder ...".
#   BUILD=build REF_BUILD=/tmp/ref/build ROUNDS=3 DURATION=10s CONNS="64 100 1000" \
#     SERVER_CPUS=0,1 WRK_CPUS=2,3 bench/pinned_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
conns_list=${CONNS:-64}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}

ours=$(build_program tidewatch)
if why=$(missing "$ours" wrk nginx taskset); then
  echo "pinned_load: skipped, $why"
  exit 0
fi
make_work pinned_load

names=() ports=() pids=()
# Starts the tidewatch BIN under NAME, pinned.
start_ours() {
  local name=$1 bin=$2 port
  port=$(free_port)
  start_server . "$work/$name.log" taskset -c "$server_cpus" env PORT="$port" LOG_LEVEL=error "$bin"
  wait_http "http://127.0.0.1:$port/"
  names+=("$name") ports+=("$port") pids+=("$server_pid")
}
start_ours ours "$ours"
[ -n "${REF_BUILD:-}" ] && start_ours ref "$(BUILD=$REF_BUILD build_program tidewatch)"
for other in ${OTHER_BUILDS:-}; do start_ours "${other%%=*}" "$(BUILD=${other#*=} build_program tidewatch)"; done
nport=$(free_port)
start_nginx "$nport" 2 "$nginx_tidewatch_root"
wait_http "http://127.0.0.1:$nport/"
# The master has started its workers by now; pin them all.
nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid"))
for pid in "${nginx_pids[@]}"; do taskset -pc "$server_cpus" "$pid" >/dev/null; done
names+=(nginx) ports+=("$nport") pids+=("${nginx_pids[*]}")

for conns in $conns_list; do
  declare -A total=() cpu=() reqs=() p50=() p99=()
  for name in "${names[@]}"; do total[$name]=0 cpu[$name]=0 reqs[$name]=0 p50[$name]="" p99[$name]=""; done
  for round in $(seq "$rounds"); do
    line="$conns connections, round $round:"
    for i in "${!names[@]}"; do
      name=${names[$i]}
      read -ra serving <<<"${pids[$i]}"
      before=$(cpu_ticks "${serving[@]}")
      taskset -c "$wrk_cpus" wrk -t2 -c"$conns" -d"$duration" --latency "http://127.0.0.1:${ports[$i]}/" >"$work/wrk.out"
      after=$(cpu_ticks "${serving[@]}")
      rate=$(rps "$work/wrk.out")
      n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
      total[$name]=$(awk -v a="${total[$name]}" -v b="$rate" 'BEGIN {print a + b}')
      cpu[$name]=$((cpu[$name] + after - before))
      reqs[$name]=$((reqs[$name] + n))
      p50[$name]="${p50[$name]} $(latency_ms "$work/wrk.out" 50%)"
      p99[$name]="${p99[$name]} $(latency_ms "$work/wrk.out" 99%)"
      line="$line $name $rate"
    done
    echo "$line"
  done
  tick_us=$((1000000 / $(getconf CLK_TCK)))
  for name in "${names[@]}"; do
    echo "$conns connections, $name: $(awk -v a="${total[$name]}" -v n="$rounds" 'BEGIN {printf "%.0f", a / n}') requests/s," \
      "$(awk -v c="${cpu[$name]}" -v t="$tick_us" -v r="${reqs[$name]}" 'BEGIN {printf "%.2f", c * t / r}') CPU-us per request," \
      "latency p50 $(median <<<"${p50[$name]}") ms, p99 $(median <<<"${p99[$name]}") ms (median of rounds)"
  done
  for name in "${names[@]}"; do
    [ "$name" = nginx ] && continue
    echo "$conns connections, $name / nginx: $(awk -v a="${total[$name]}" -v b="${total[nginx]}" 'BEGIN {printf "%.2f", a / b}') in requests/s"
  done
done
