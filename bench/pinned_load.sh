#!/usr/bin/env bash
# Keep-alive throughput of a small reply (tidewatch GET /) against nginx with two workers, each
# server pinned to the same two cores and wrk pinned to two others, taking turns so that a busy
# machine weighs on all of them alike. With REF_BUILD naming another build folder, that build's
# tidewatch takes its turn too.
#   BUILD=build REF_BUILD=/tmp/ref/build ROUNDS=3 DURATION=10s SERVER_CPUS=0,1 WRK_CPUS=2,3 bench/pinned_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}

ours=$(build_program tidewatch)
if why=$(missing "$ours" wrk nginx taskset); then
  echo "pinned_load: skipped, $why"
  exit 0
fi
ref=""
[ -n "${REF_BUILD:-}" ] && ref=$(BUILD=$REF_BUILD build_program tidewatch)
make_work pinned_load

port=$(free_port)
start_server . "$work/ours.log" taskset -c "$server_cpus" env PORT="$port" LOG_LEVEL=error "$ours"
ours_pid=$server_pid
wait_http "http://127.0.0.1:$port/"
names=(ours)
ports=("$port")
if [ -n "$ref" ]; then
  rport=$(free_port)
  start_server . "$work/ref.log" taskset -c "$server_cpus" env PORT="$rport" LOG_LEVEL=error "$ref"
  ref_pid=$server_pid
  wait_http "http://127.0.0.1:$rport/"
  names+=(ref)
  ports+=("$rport")
fi
nport=$(free_port)
# The same reply as ours, the header fields every reply of ours carries for browsers included.
start_nginx "$nport" 2 "    location / {
      default_type application/json;
      add_header X-Content-Type-Options nosniff always;
      add_header Content-Security-Policy \"default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'\" always;
      add_header X-Frame-Options DENY always;
      add_header Referrer-Policy no-referrer always;
      return 200 '{}\n';
    }"
wait_http "http://127.0.0.1:$nport/"
# The master has started its workers by now; pin them all.
nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid"))
for pid in "${nginx_pids[@]}"; do taskset -pc "$server_cpus" "$pid" >/dev/null; done
names+=(nginx)
ports+=("$nport")

# The processes serving NAME.
pids_of() {
  case $1 in
    nginx) printf '%s\n' "${nginx_pids[@]}" ;;
    ours) echo "$ours_pid" ;;
    ref) echo "$ref_pid" ;;
  esac
}
declare -A total cpu reqs
for name in "${names[@]}"; do total[$name]=0 cpu[$name]=0 reqs[$name]=0; done
for round in $(seq "$rounds"); do
  line="round $round:"
  for i in "${!names[@]}"; do
    name=${names[$i]}
    mapfile -t pids < <(pids_of "$name")
    before=$(cpu_ticks "${pids[@]}")
    taskset -c "$wrk_cpus" wrk -t2 -c64 -d"$duration" "http://127.0.0.1:${ports[$i]}/" >"$work/wrk.out"
    after=$(cpu_ticks "${pids[@]}")
    rate=$(rps "$work/wrk.out")
    n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
    total[$name]=$(awk -v a="${total[$name]}" -v b="$rate" 'BEGIN {print a + b}')
    cpu[$name]=$((cpu[$name] + after - before))
    reqs[$name]=$((reqs[$name] + n))
    line="$line $name $rate"
  done
  echo "$line"
done
tick_us=$((1000000 / $(getconf CLK_TCK)))
for name in "${names[@]}"; do
  echo "$name: $(awk -v a="${total[$name]}" -v n="$rounds" 'BEGIN {printf "%.0f", a / n}') requests/s," \
    "$(awk -v c="${cpu[$name]}" -v t="$tick_us" -v r="${reqs[$name]}" 'BEGIN {printf "%.2f", c * t / r}') CPU-us per request"
done
for name in "${names[@]}"; do
  [ "$name" = nginx ] && continue
  echo "$name / nginx: $(awk -v a="${total[$name]}" -v b="${total[nginx]}" 'BEGIN {printf "%.2f", a / b}') in requests/s"
done
