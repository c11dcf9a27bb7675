#!/usr/bin/env bash
# Soak: about a million requests across the panel's routes (GET /minecraft-status against a fake
# systemctl, GET /minecraft-log over a small log, GET /ui/, GET /logger, GET /nothing), driven by
# wrk in two equal halves, with the server's resident memory (VmRSS) printed at the start, in the
# middle and at the end: memory that keeps growing from the middle to the end is a leak.
# It runs hearthpanel-test, the panel as shipped but reading its log from the file named by
# HEARTHPANEL_TEST_LOG_PATH. Prints figures only; it never fails on a time.
#   SOAK_REQUESTS (default 1000000), SOAK_THREADS (4), SOAK_CONNECTIONS (32)
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bin=$(build_program hearthpanel-test)
requests=${SOAK_REQUESTS:-1000000}
threads=${SOAK_THREADS:-4}
connections=${SOAK_CONNECTIONS:-32}
if gap=$(missing "$bin" curl wrk python3); then
  echo "soak: $gap; skipped"
  exit 0
fi

make_work soak
mkdir -p "$work/etc/static"
for i in $(seq 200); do echo "[12:00:00] [Server thread/INFO]: line $i <Steve> & \"hi\""; done >"$work/latest.log"
echo '<!doctype html><title>panel</title><p>soak</p>' >"$work/etc/static/index.html"

# Each wrk thread asks for the routes in turn; after its share of the requests it stops and
# leaves a mark, since wrk itself only ends at its duration or on SIGINT.
cat >"$work/rotate.lua" <<'LUA'
local paths = {"/minecraft-status", "/minecraft-log", "/ui/", "/logger", "/nothing"}
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("id", threads)
end
local limit = tonumber(os.getenv("SOAK_PER_THREAD"))
local marks = os.getenv("SOAK_MARKS")
local sent, answered = 0, 0
request = function()
  sent = sent + 1
  return wrk.format("GET", paths[(sent % #paths) + 1])
end
response = function(status, headers, body)
  answered = answered + 1
  if answered == limit then
    io.open(marks .. "/" .. id, "w"):close()
    wrk.thread:stop()
  end
end
LUA

start_test_panel "$bin"

half() {
  rm -rf "$work/marks" && mkdir "$work/marks"
  SOAK_PER_THREAD=$(( requests / 2 / threads )) SOAK_MARKS="$work/marks" \
    wrk -t"$threads" -c"$connections" -d600s -s "$work/rotate.lua" "$base" >"$work/wrk.txt" &
  local driver=$!
  track "$driver"
  while kill -0 "$driver" 2>/dev/null && [ "$(ls "$work/marks" | wc -l)" -lt "$threads" ]; do sleep 0.2; done
  kill -INT "$driver" 2>/dev/null || true
  wait "$driver" || true
  sed 's/^/  /' "$work/wrk.txt"
}
echo "soak: $requests requests over 5 routes, $threads threads, $connections connections"
echo "soak: VmRSS at start:  $(rss_kb "$server_pid" VmRSS) kB"
half
echo "soak: VmRSS in middle: $(rss_kb "$server_pid" VmRSS) kB"
half
echo "soak: VmRSS at end:    $(rss_kb "$server_pid" VmRSS) kB"
