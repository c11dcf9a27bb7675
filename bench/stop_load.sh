#!/usr/bin/env bash
# The graceful stop under load: SIGTERM to the panel while 20 fast clients ask GET /logger,
# 8 connections each wait on a POST /minecraft-status whose start takes CHILD_SECONDS (4) with a
# whole GET /logger pipelined behind it, BUSY (56) more such POSTs run alone (so that a panel
# that gives each request one of 64 threads has none left) and 8 whole GETs come after them
# (bench/stop_probe.py). Prints what became of every request (answered, empty reply, reset),
# when the panel exited and whether a child outlived it. Runs against the build in BUILD and,
# when REF_BUILD names another build folder, against that one too, ROUNDS (3) times each,
# taking turns.
#   BUILD=build REF_BUILD=/tmp/ref/src/build ROUNDS=3 BUSY=56 bench/stop_load.sh
# Nothing here fails on a figure.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${ROUNDS:-3}
child_seconds=${CHILD_SECONDS:-4}
busy=${BUSY:-56}

test_builds stop_load python3 curl
make_work stop_load
echo "[12:00:00 INFO]: Done" >"$work/latest.log"

for round in $(seq "$rounds"); do
  for bin in "${builds[@]}"; do
    echo "== round $round: $bin"
    rm -f "$work/fake/delay" "$work/fake/ended"
    if ! try_test_panel "$bin" /logger; then
      echo "  skipped: the panel did not come up"
      continue
    fi
    echo "$child_seconds" >"$work/fake/delay"
    python3 "$bench_root/bench/stop_probe.py" --port "$port" --pid "$server_pid" \
      --busy "$busy" --ended "$work/fake/ended" --child-seconds "$child_seconds" | sed 's/^/  /'
    status=0
    wait "$server_pid" || status=$?
    echo "  exit status $status"
  done
done
