#!/usr/bin/env bash
# The search of the whole log (GET /minecraft-log?search=) over generated game logs: how long a
# search takes that reads the whole file (a name written once, near the end) and one that stops
# at its 500 matches, beside grep -F -i -c over the same file and beside what a client of the
# reference build (REF_BUILD, which has no search) must do instead, fetch the whole log as JSON
# and look through it. Then a bystander (GET /logger, 20 a second) while four clients do that
# back to back, ours searching and the reference's fetching, against the same bystander alone.
# Prints figures only; it never fails on a time.
#
#   REF_BUILD=<build of main> SEARCH_LOG_MB=10,100 SEARCH_SECONDS=10 bench/search_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
sizes=${SEARCH_LOG_MB:-10,100}
seconds=${SEARCH_SECONDS:-10}
test_builds search_load curl python3 grep
make_work search_load

# A game log of about MB megabytes: joins, chat and ticks of many players, and one line naming
# "Herobrine_77" right before the end.
write_log() {
  python3 - "$1" "$2" <<'PY'
import sys
mb, path = float(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    n, size = 0, 0
    while size < mb * 1e6:
        s = n // 4
        line = f"[{s // 3600 % 24:02}:{s // 60 % 60:02}:{s % 60:02}] [Server thread/INFO]: " + (
            f"Player{n % 5000} joined the game" if n % 7 == 0 else f"<Player{n % 5000}> going to the mine at {n % 977}, 64")
        f.write(line + "\n")
        size += len(line) + 1
        n += 1
    f.write("[23:59:59] [Server thread/INFO]: Herobrine_77 joined the game\n[23:59:59] [Server thread/INFO]: Done\n")
PY
}

# Seconds for the best of three runs of COMMAND...
best_of_3() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    t = time.monotonic()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    best = min(best or 1e9, time.monotonic() - t)
print(f"{best:.3f}")
PY
}

# What a client of the reference must do: the whole log as JSON, then a look through it.
cat >"$work/fetch_and_look.py" <<'PY'
import json, sys, urllib.request
text = json.load(urllib.request.urlopen(sys.argv[1]))["log"]
wanted = sys.argv[2].lower()
print(sum(1 for line in text.split("\n") if wanted in line.lower()))
PY

searchers_pids=()
# Four clients that run COMMAND... back to back until stopped.
start_searchers() {
  local i
  searchers_pids=()
  for i in 1 2 3 4; do
    (while true; do "$@" >/dev/null 2>&1 || true; done) &
    searchers_pids+=("$!")
    track "$!"
  done
}
stop_searchers() {
  local pid
  for pid in "${searchers_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${searchers_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

bystander() {
  python3 "$bench_root/bench/bystander.py" --port "$port" --path /logger --rate 20 --seconds "$seconds" --label "$1"
}

IFS=, read -r -a mbs <<<"$sizes"
for mb in "${mbs[@]}"; do
  write_log "$mb" "$work/latest.log"
  echo "== a log of $(du -m "$work/latest.log" | cut -f1) MB, $(wc -l <"$work/latest.log") lines"
  echo "grep -F -i -c over the file: $(best_of_3 grep -F -i -c herobrine_77 "$work/latest.log") s"
  for bin in "${builds[@]}"; do
    start_test_panel "$bin"
    if [ "$bin" = "${builds[0]}" ]; then
      name=ours
      echo "$name: a search that reads the whole file: $(best_of_3 curl -sf "$base/minecraft-log?search=herobrine_77") s;" \
        "one that stops at 500 matches: $(best_of_3 curl -sf "$base/minecraft-log?search=joined") s"
      work_cmd=(curl -sf "$base/minecraft-log?search=herobrine_77")
    else
      name=reference
      echo "$name: the whole log fetched as JSON and looked through: $(best_of_3 python3 "$work/fetch_and_look.py" "$base/minecraft-log" herobrine_77) s"
      work_cmd=(python3 "$work/fetch_and_look.py" "$base/minecraft-log" herobrine_77)
    fi
    bystander "$name, bystander alone"
    start_searchers "${work_cmd[@]}"
    bystander "$name, bystander beside 4 clients looking through the log"
    stop_searchers
    stop_server "$server_pid"
  done
done
