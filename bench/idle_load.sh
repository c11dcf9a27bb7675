#!/usr/bin/env bash
# The panel at rest: after a short load (wrk on the JSON form of a 50 MB log, each request a
# long step that grows the workers lent to a busy share), how many threads are left, and how
# often the panel wakes up with nothing to do and with one tab of its page open
# (bench/tab_probe.py), beyond the wake-ups that the tab's own requests cost. Runs against the
# build in BUILD and, when REF_BUILD names another build folder, against that one too.
#   BUILD=build REF_BUILD=/tmp/ref/src/build QUIET_SECONDS=20 TAB_SECONDS=30 bench/idle_load.sh
# Nothing here fails on a figure.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
quiet=${QUIET_SECONDS:-20}
tab=${TAB_SECONDS:-30}

test_builds idle_load python3 curl wrk
make_work idle_load
yes '[12:00:00] [Server thread/INFO]: <Steve> joined the game & said "hi"' | head -c 50000000 >"$work/latest.log" || true

for bin in "${builds[@]}"; do
  echo "== $bin"
  if ! try_test_panel "$bin" /logger; then
    echo "  skipped: the panel did not come up"
    continue
  fi
  echo "  threads at the start: $(rss_kb "$server_pid" Threads)"
  wrk -t4 -c64 -d3s "$base/minecraft-log" >/dev/null
  echo "  threads after 3 s of wrk -c64 on the JSON log: $(rss_kb "$server_pid" Threads)"
  sleep 1  # wrk closed its connections as it ended; their handlers end meanwhile
  python3 "$bench_root/bench/tab_probe.py" --port "$port" --pid "$server_pid" \
    --log-size "$(stat -c %s "$work/latest.log")" --quiet "$quiet" --tab "$tab" | sed 's/^/  /'
  stop_server "$server_pid"
done
