#!/usr/bin/env bash
# GET /minecraft-status under load, each request running a child (the fake systemctl): the
# panel's test build in BUILD and, with REF_BUILD, the one there, pinned to the same cores and
# taking turns with wrk pinned to others, ROUNDS times; requests/s and the latency's median and
# 99th percentile of each, as the median of the rounds.
#   BUILD=build REF_BUILD=/tmp/ref/build ROUNDS=5 DURATION=5s CONNS=16 SERVER_CPUS=4,5 WRK_CPUS=6,7 bench/status_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${ROUNDS:-5}
duration=${DURATION:-5s}
conns=${CONNS:-16}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}
test_builds status_load wrk taskset
make_work status_load
names=() ports=()
for i in "${!builds[@]}"; do
  try_test_panel "${builds[$i]}" /logger taskset -c "$server_cpus" || { echo "status_load: ${builds[$i]} did not come up"; exit 0; }
  names+=("$([ "$i" = 0 ] && echo ours || echo ref)") ports+=("$port")
done
declare -A rate p50 p99
for round in $(seq "$rounds"); do
  for i in "${!names[@]}"; do
    taskset -c "$wrk_cpus" wrk -t2 -c"$conns" -d"$duration" --latency "http://127.0.0.1:${ports[$i]}/minecraft-status" >"$work/wrk.out"
    rate[${names[$i]}]="${rate[${names[$i]}]:-} $(rps "$work/wrk.out")"
    p50[${names[$i]}]="${p50[${names[$i]}]:-} $(latency_ms "$work/wrk.out" 50%)"
    p99[${names[$i]}]="${p99[${names[$i]}]:-} $(latency_ms "$work/wrk.out" 99%)"
  done
done
for name in "${names[@]}"; do
  echo "$name: $(median <<<"${rate[$name]}") requests/s, latency p50 $(median <<<"${p50[$name]}") ms," \
    "p99 $(median <<<"${p99[$name]}") ms (median of $rounds rounds of $duration at $conns connections)"
done
