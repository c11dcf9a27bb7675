#!/usr/bin/env bash
# How GET /minecraft-info and a Prometheus scrape fare when what they read is slow, ours beside
# the reference build (REF_BUILD) in one run:
# - a game port that takes the Server List Ping and never answers it: INFO_REQUESTS info requests
#   one after another, how long each took;
# - a `systemctl show` that takes SHOW_SECONDS: SCRAPES scrapes of /metrics one after another,
#   how long each took and whether it said its figures were stale.
# Prints figures only; it never fails on a time.
#
#   REF_BUILD=<build of main> bench/slow_sources_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
requests=${INFO_REQUESTS:-20}
scrapes=${SCRAPES:-4}
show_seconds=${SHOW_SECONDS:-10}
test_builds slow_sources_load curl python3
make_work slow_sources_load
mkdir -p "$work/logs" "$work/fake"
: >"$work/logs/latest.log"

# A game port that accepts connections (the kernel does, for a listener) and never answers.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
print(s.getsockname()[1], flush=True)
time.sleep(100000)' >"$work/silent.port" &
track "$!"
for _ in $(seq 50); do [ -s "$work/silent.port" ] && break; sleep 0.1; done
echo "server-port=$(cat "$work/silent.port")" >"$work/server.properties"

# A systemctl whose show takes as many seconds as $work/fake/show-seconds holds.
cat >"$work/fake/systemctl" <<SH
#!/bin/sh
if [ "\$1" = show ]; then
  sleep "\$(cat '$work/fake/show-seconds' 2>/dev/null || echo 0)"
  printf 'ActiveState=active\nMainPID=1234\n'
  exit 0
fi
echo active
SH
chmod +x "$work/fake/systemctl"

# Starts BIN with the log in $work/logs, so that server.properties is read from $work.
start_panel() {
  port=$(free_port)
  base="http://127.0.0.1:$port"
  start_server "$work" "$work/stderr.log" env PATH="$work/fake:$PATH" PORT="$port" LOG_LEVEL=error \
    HEARTHPANEL_TEST_LOG_PATH="$work/logs/latest.log" "$1"
  wait_http "$base/logger"
}

# Times requests to URL one after another, COUNT of them; prints p50 and max in ms, and, with
# GREP, how many replies held it.
timed() {
  python3 - "$@" <<'PY'
import sys, time, urllib.request
url, count, grep = sys.argv[1], int(sys.argv[2]), (sys.argv[3] if len(sys.argv) > 3 else None)
times, held = [], 0
for _ in range(count):
    t = time.monotonic()
    body = urllib.request.urlopen(url, timeout=60).read().decode()
    times.append((time.monotonic() - t) * 1000)
    held += bool(grep) and grep in body
times.sort()
out = f"p50 {times[len(times) // 2]:.1f} ms, max {times[-1]:.1f} ms over {count}"
print(out + (f"; {held} said {grep!r}" if grep else ""))
PY
}

for bin in "${builds[@]}"; do
  name=ours
  [ "$bin" != "${builds[0]}" ] && name=reference
  echo 0 >"$work/fake/show-seconds"
  start_panel "$bin"
  echo "$name, /minecraft-info with a silent game port: $(timed "$base/minecraft-info" "$requests")"
  echo "$show_seconds" >"$work/fake/show-seconds"
  echo "$name, /metrics while systemctl show takes ${show_seconds} s: $(timed "$base/metrics" "$scrapes" 'hearthpanel_unit_reading_stale 1')"
  stop_server "$server_pid"
done
