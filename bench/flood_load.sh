#!/usr/bin/env bash
# The panel under floods of connections, as a small shared host would see them, with an
# ordinary client (the bystander) asking GET /logger beside each flood:
#   held     FLOOD_CONNS (15000) connections that send nothing, re-opened as they time out
#   tasks    500 such connections with the panel limited to 200 tasks (a pids cgroup)
#   files    1500 such connections with the panel's soft open-file limit at 1024
#   headers  HEADER_CONNS (150) connections each sending 1 MiB of short header lines, the final
#            empty line held back, with the panel in a memory cgroup of HEADER_CGROUP_MIB
#            (1024) MiB: the cgroup's peak and whether the kernel killed the panel
# Each scenario runs against the build in BUILD and, when REF_BUILD names another build folder
# (say, of the commit before a change), against that one too, one after the other.
#   BUILD=build REF_BUILD=/tmp/ref/build SECONDS_EACH=15 bench/flood_load.sh [scenario...]
#   HEADER_CONNS=4000 HEADER_CGROUP_MIB=256 bench/flood_load.sh headers
# The cgroup scenarios need root and cgroup v1 pids and memory controllers (or v2); they are
# skipped with a note otherwise. Nothing here fails on a figure.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
seconds=${SECONDS_EACH:-15}
flood_conns=${FLOOD_CONNS:-15000}
header_conns=${HEADER_CONNS:-150}
header_limit=$((${HEADER_CGROUP_MIB:-1024} << 20))
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(held tasks files headers)

test_builds flood_load python3 prlimit
make_work flood_load
echo "[12:00:00 INFO]: Done" >"$work/latest.log"

# Starts BIN under the command WRAPPER... (prlimit ..., or none), inside CGROUP when not empty.
# When it does not come up, says so with its stderr and fails, so that the scenario is skipped.
start_panel() {
  local bin=$1 cgroup=$2
  shift 2
  in_cgroup "$cgroup"
  try_test_panel "$bin" /logger "${joined[@]}" "$@" && return
  echo "skipped: the panel did not come up"
  sed 's/^/  /' "$work/stderr.log"
  return 1
}

# Runs the flood (its arguments) and the bystander together for the scenario's time, with the
# panel at PID watched; then says whether the panel is still alive.
flood_and_ask() {
  local pid=$1 port=$2
  shift 2
  rm -f "$work/stop"
  watch_peaks "$pid" "$work/stop" >"$work/peaks" &
  local watcher=$!
  python3 "$bench_root/bench/flood.py" --port "$port" --seconds $((seconds + 3)) "$@" &
  local flood=$!
  sleep 3  # the flood builds up
  python3 "$bench_root/bench/bystander.py" --port "$port" --seconds "$seconds" --timeout 5 || true
  wait "$flood" || true
  touch "$work/stop"
  wait "$watcher" || true
  cat "$work/peaks"
  if kill -0 "$pid" 2>/dev/null; then echo "panel: alive"; else echo "panel: DEAD"; fi
}

run() {
  local scenario=$1 bin=$2
  cgroup=""
  case $scenario in
    held)
      start_panel "$bin" "" &&
        flood_and_ask "$server_pid" "$port" --conns "$flood_conns"
      ;;
    tasks)
      make_cgroup pids
      [ -n "$cgroup" ] || { echo "skipped: no pids cgroup can be made here"; return; }
      echo 200 >"$cgroup/pids.max"
      start_panel "$bin" "$cgroup" &&
        flood_and_ask "$server_pid" "$port" --conns 500
      ;;
    files)
      start_panel "$bin" "" prlimit --nofile=1024:"$(ulimit -Hn)" &&
        flood_and_ask "$server_pid" "$port" --conns 1500
      ;;
    headers)
      memory_cgroup "$header_limit"
      [ -n "$cgroup" ] || { echo "skipped: no memory cgroup can be made here"; return; }
      start_panel "$bin" "$cgroup" &&
        flood_and_ask "$server_pid" "$port" --conns "$header_conns" --send $'GET /logger HTTP/1.1\r\nHost: flood\r\n' \
          --header-bytes $((1 << 20)) &&
        cgroup_peak "$cgroup"
      ;;
  esac
  stop_server "$server_pid"
}

for scenario in "${scenarios[@]}"; do
  for bin in "${builds[@]}"; do
    echo "== $scenario: $bin"
    run "$scenario" "$bin"
  done
done
