#!/usr/bin/env bash
# Request bodies of a gigabyte (announced by Content-Length, or chunked without end) sent to the
# panel's two body-reading routes, by one client and by sixteen at once: how soon each is
# refused, how much went out first, whether the connection was closed, and the panel's peak
# resident memory above idle. nginx refusing the same floods at its own 1 MiB limit stands
# beside it for the time to refusal.
#   BUILD=build CLIENTS=16 bench/body_load.sh
# Prints figures only; it never fails on a time.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bin=$(build_program hearthpanel-test)
clients=${CLIENTS:-16}
if gap=$(missing "$bin" curl python3); then
  echo "body_load: $gap; skipped"
  exit 0
fi

make_work body_load
echo "[12:00:00] [Server thread/INFO]: Done" >"$work/latest.log"
start_test_panel "$bin"
sleep 0.5

flood() { python3 "$bench_root/bench/body_flood.py" "$@"; }
for framing in length chunked; do
  for route in "POST /minecraft-status" "PUT /logger"; do
    set -- $route
    for n in 1 "$clients"; do
      echo "panel: $(flood --port "$port" --pid "$server_pid" --method "$1" --path "$2" --framing "$framing" --clients "$n")"
    done
  done
done

if command -v nginx >/dev/null; then
  nport=$(free_port)
  # Buffered proxying reads the whole body before asking the upstream, so the limit decides.
  start_nginx "$nport" 1 "    client_max_body_size 1m;
    location / {
      proxy_request_buffering on;
      proxy_pass http://127.0.0.1:$(free_port);
    }"
  sleep 0.5
  worker=$(pgrep -P "$nginx_pid" | head -n 1)
  for framing in length chunked; do
    echo "nginx: $(flood --port "$nport" --pid "$worker" --framing "$framing" --clients "$clients")"
  done
fi
