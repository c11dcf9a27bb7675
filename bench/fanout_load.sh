#!/usr/bin/env bash
# The log's fan-out: STREAMS_LIST (64 1000) event streams each, while a writer appends RATES
# (100 1000) timestamped lines a second for SECONDS (5), to the panel in BUILD, to the one in
# REF_BUILD when set, and to bench/log_relay.py (one `tail -F` for all its clients and a select
# loop that writes each batch of lines to every client), ROUNDS (3) times each, taking turns.
# Then, with MANY (10000) idle streams open, the memory each costs. Prints a table of medians:
# the CPU the server (the relay with its tail) used per line per stream, the delay from a line's
# write to its arrival (p50, p99), the resident memory per stream, and lines missing. The server
# runs on SERVER_CPUS, the client (bench/fanout_probe) on PROBE_CPUS: on a host of 8 processors
# or more, four and three of the last seven, else all of them.
#   BUILD=build REF_BUILD=/tmp/ref/build ROUNDS=3 bench/fanout_load.sh
# Nothing here fails on a figure.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${ROUNDS:-3}
seconds=${SECONDS_EACH:-5}
streams_list=${STREAMS_LIST:-64 1000}
rates=${RATES:-100 1000}
many=${MANY:-10000}
cpus=$(nproc)
if [ "$cpus" -ge 8 ]; then
  server_cpus=${SERVER_CPUS:-$((cpus - 7))-$((cpus - 4))}
  probe_cpus=${PROBE_CPUS:-$((cpus - 3))-$((cpus - 1))}
else
  server_cpus=${SERVER_CPUS:-0-$((cpus - 1))}
  probe_cpus=${PROBE_CPUS:-0-$((cpus - 1))}
fi
probe=$(build_program bench/fanout_probe)

test_builds fanout_load python3 tail taskset
if why=$(missing "$probe"); then
  echo "fanout_load: skipped, $why"
  exit 0
fi
make_work fanout_load
results="$work/results"

# start NAME: the server NAME (ours, ref, relay) on a fresh log; sets port, server_pid, pids.
start() {
  : >"$work/latest.log"
  case $1 in
    relay)
      port=$(free_port)
      (exec taskset -c "$server_cpus" python3 "$bench_root/bench/log_relay.py" "$work/latest.log" "$port" 2>"$work/stderr.log") &
      server_pid=$!
      track "$server_pid"
      for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
        sleep 0.1
      done
      pids="$server_pid,$(pgrep -P "$server_pid" tail | head -1)"
      ;;
    *)
      local bin=${builds[0]}
      [ "$1" = ref ] && bin=${builds[1]}
      try_test_panel "$bin" /minecraft-status taskset -c "$server_cpus"
      # The panel is the child of taskset's exec, so the same process.
      pids=$server_pid
      ;;
  esac
}

# run NAME STREAMS RATE [READERS]: one run of the probe, its line prefixed with the server's name.
run() {
  start "$1"
  local out
  out=$(taskset -c "$probe_cpus" "$probe" "$port" "$work/latest.log" "$2" "$3" "$seconds" "$pids" "${4:-3}" 2>&1 || true)
  stop_server "$server_pid"
  echo "server=$1 $out" | tee -a "$results"
}

names=(ours)
[ "${#builds[@]}" -gt 1 ] && names+=(ref)
names+=(relay)

echo "machine: $cpus processors, load $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start;" \
  "server on $server_cpus, client on $probe_cpus"
for round in $(seq "$rounds"); do
  for n in $streams_list; do
    for rate in $rates; do
      for name in "${names[@]}"; do run "$name" "$n" "$rate" >/dev/null; done
    done
  done
done
for name in "${names[@]}"; do
  # The reference refuses streams past its bound; its memory is read at that bound.
  want=$many
  [ "$name" = ref ] && want=64
  run "$name" "$want" 0 4 >/dev/null
done
echo "machine: load $(cut -d' ' -f1-3 /proc/loadavg) at the end"

python3 - "$results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
    if "streams" not in fields:
        continue
    key = (fields["server"], int(fields["streams"]), int(fields.get("rate", 0)))
    runs.setdefault(key, []).append(fields)

def med(rows, k, scale=1.0):
    vals = [float(r[k]) * scale for r in rows if k in r]
    return f"{statistics.median(vals):.2f}" if vals else "-"

print(f"{'server':7} {'streams':>7} {'lines/s':>7} {'cpu us/line/stream':>18} {'p50 ms':>7} {'p99 ms':>7} {'B/stream':>9} {'missing':>7} runs")
for (server, streams, rate), rows in sorted(runs.items(), key=lambda kv: (kv[0][1], kv[0][2], kv[0][0])):
    refused = [r for r in rows if int(r.get("refused", 0)) > 0 or int(r.get("opened", 0)) < streams]
    if refused:
        print(f"{server:7} {streams:7} {rate:7} {'refused: ' + refused[0].get('opened', '?') + ' opened':>18}")
        continue
    print(f"{server:7} {streams:7} {rate:7} {med(rows, 'cpu_us_per_line_stream'):>18} {med(rows, 'p50_us', 1e-3):>7} "
          f"{med(rows, 'p99_us', 1e-3):>7} {med(rows, 'bytes_per_stream', 1):>9} {med(rows, 'missing'):>7} {len(rows)}")
PY
