#!/usr/bin/env bash
# The console's figures, side by side in one run: a command's round trip through the panel
# against a fake game's RCON on loopback (median and p99) and the commands a second on the
# panel's one RCON connection, beside the same command sent straight to the fake by the panel's
# RCON client and by a minimal client. Run with the activity record in memory, then in a file
# flushed to disk with each record (in ACTIVITY_DIR, default the work folder).
#   bench/console_load.sh          SECONDS_EACH=5 PARALLEL=8 BUILD=build ACTIVITY_DIR=...
set -euo pipefail
. "$(dirname "$0")/lib.sh"
panel=$(build_program hearthpanel-test)
loader=$(build_program bench/console_load)
if why=$(missing "$panel" curl python3) || why=$(missing "$loader"); then
  echo "console_load: skipped, $why"
  exit 0
fi
make_work console_load
# The game's folder: its log in logs/, server.properties (written by console_load) beside them.
mkdir -p "$work/logs" "$work/etc/static"
: >"$work/logs/latest.log"
fake_systemctl "$work/fake"
activity_dir=${ACTIVITY_DIR:-$work}

for record in memory file; do
  port=$(free_port)
  settings=(PATH="$work/fake:$PATH" PORT="$port" LOG_LEVEL=error HEARTHPANEL_TEST_LOG_PATH="$work/logs/latest.log")
  [ "$record" = file ] && settings+=(ACTIVITY_LOG="$activity_dir/activity-$$.log")
  start_server "$work" "$work/stderr.log" env "${settings[@]}" "$panel"
  wait_http "http://127.0.0.1:$port/minecraft-status" || { cat "$work/stderr.log"; exit 1; }
  echo "## activity record: $record"
  "$loader" "$port" "$work/server.properties" "${SECONDS_EACH:-5}" "${PARALLEL:-8}"
  echo
  stop_server "$server_pid"
  rm -f "$activity_dir/activity-$$.log"
done
