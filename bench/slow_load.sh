#!/usr/bin/env bash
# Slow clients against the panel, with an ordinary client (the bystander) asking GET /logger
# twice a second beside them, as a small shared host would see them:
#   readers   READERS (64 256 1000) clients reading GET /minecraft-log over a 50 MB log at
#             1 KB/s through a small receive buffer, re-opened when cut; as JSON, or as the
#             raw text (Accept: text/plain) with READER_FORM=raw
#   bodies    BODIES (1000) clients sending POST /minecraft-status with Content-Length 1000 one
#             byte a second, first with no credentials set, then with BASIC_AUTH_USER/PASS set
#             (the senders send none, the bystander the right ones)
#   children  100 POST /minecraft-status at once, each start taking 15 s in the fake systemctl
#   mix       500 idle connections, 64 slow readers, 64 slow bodies and 16 POSTs of 15 s
#   raw       RAW_READERS (1) readers of the raw log (Accept: text/plain) at 400 kB/s, which
#             stop reading after RAW_SECONDS (10): whether the reader holds a worker (the
#             bystander and the thread count say) and how long after the stall it is cut, if
#             it is within RAW_WAIT (80) seconds
# For each: the bystander's share answered and its latency, what the server did with the slow
# clients, the server's peak threads and resident memory. With CGROUP_MIB set, each panel runs
# in a memory cgroup of that many MiB (root and a memory controller needed), and its peak there
# and whether the kernel killed it are said too. READ_RATE sets the readers' bytes a second. Each scenario runs against the build in
# BUILD, against REF_BUILD when it names another build folder (say, of the commit before a
# change), and against nginx serving the same files (its own location takes the bodies; it has
# no children), one after the other in the same run.
#   BUILD=build REF_BUILD=/tmp/ref/src/build SECONDS_EACH=20 bench/slow_load.sh [scenario...]
# Nothing here fails on a figure.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
seconds=${SECONDS_EACH:-20}
read -r -a reader_counts <<<"${READERS:-64 256 1000}"
reader_form=()
[ "${READER_FORM:-json}" = raw ] && reader_form=(--raw)
raw_readers=${RAW_READERS:-1}
raw_seconds=${RAW_SECONDS:-10}
raw_wait=${RAW_WAIT:-80}
read_rate=${READ_RATE:-1024}
bodies=${BODIES:-1000}
child_seconds=15
credentials=bench:secret
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(readers bodies children mix raw)

test_builds slow_load python3 curl
make_work slow_load
echo "processors: $(nproc)"
# Log-like text, 50 MB of it, with characters the JSON reply must escape.
yes '[12:00:00] [Server thread/INFO]: <Steve> joined the game & said "hi"' | head -c 50000000 >"$work/latest.log" || true
echo '{"level":"info"}' >"$work/logger.json"

nginx_port=""
if command -v nginx >/dev/null; then
  nginx_port=$(free_port)
  # One worker, which is plenty for an event loop. send_timeout, nginx's bound by progress on
  # a reply, is set to the panel's 35 s so that the raw reader's cut compares. The body
  # location proxies with buffering, so nginx reads each whole body first, as the panel does.
  start_nginx "$nginx_port" 1 "    send_timeout 35s;
    location = /minecraft-log { alias $work/latest.log; default_type text/plain; }
    location = /logger { alias $work/logger.json; default_type application/json; }
    location = /minecraft-status {
      proxy_request_buffering on;
      proxy_pass http://127.0.0.1:$(free_port);
    }"
  wait_http "http://127.0.0.1:$nginx_port/logger"
  nginx_worker=$(pgrep -P "$nginx_pid" | head -n 1)
else
  echo "slow_load: nginx missing; only the panel is measured"
fi

# Starts panel BIN, with credentials when AUTH (user:pass) is not empty, and a start or stop
# taking DELAY seconds when not empty; sets port and server_pid, or fails with a note.
start_panel() {
  local bin=$1 auth=$2 delay=$3
  local wrapper=()
  [ -n "$auth" ] && wrapper=(env BASIC_AUTH_USER="${auth%%:*}" BASIC_AUTH_PASS="${auth#*:}")
  rm -f "$work/fake/delay" "$work/fake/ended"
  cgroup=""
  [ -n "${CGROUP_MIB:-}" ] && memory_cgroup $((CGROUP_MIB << 20))
  in_cgroup "$cgroup"
  if ! try_test_panel "$bin" /logger "${joined[@]}" "${wrapper[@]}"; then
    echo "  skipped: the panel did not come up"
    sed 's/^/  /' "$work/stderr.log"
    return 1
  fi
  [ -z "$delay" ] || echo "$delay" >"$work/fake/delay"
}

# Runs the slow clients (the arguments after --) at PORT for CLIENT_SECONDS with the bystander
# beside them for the scenario's time once they have built up, and the server's process PID
# watched; prints what each saw and the peaks. AUTH is the bystander's user:pass, or empty.
load() {
  local pid=$1 port=$2 auth=$3 client_seconds=$4
  shift 5
  rm -f "$work/stop"
  watch_peaks "$pid" "$work/stop" >"$work/peaks" &
  local watcher=$!
  python3 "$bench_root/bench/slow_clients.py" --port "$port" --seconds "$client_seconds" "$@" >"$work/clients" &
  local clients=$!
  sleep 3  # the slow clients connect and start
  python3 "$bench_root/bench/bystander.py" --port "$port" --rate 2 --seconds "$seconds" --timeout 5 \
    ${auth:+--auth "$auth"} | sed 's/^/  /' || true
  wait "$clients" || true
  touch "$work/stop"
  wait "$watcher" || true
  sed 's/^/  /' "$work/clients"
  echo "  $(cat "$work/peaks")"
}

# each_server TITLE AUTH DELAY NGINX_ARGS CLIENT_SECONDS -- CLIENT_ARGS...: runs one scenario's
# slow clients against every build, whose panels take the credentials AUTH and a start of DELAY
# seconds when those are set, and then against nginx, with NGINX_ARGS in place of CLIENT_ARGS
# when given ("none": nginx sits this one out).
each_server() {
  local title=$1 auth=$2 delay=$3 nginx_args=$4
  shift 4
  local bin
  for bin in "${builds[@]}"; do
    echo "== $title: $bin"
    if start_panel "$bin" "$auth" "$delay"; then
      load "$server_pid" "$port" "$auth" "$@"
      if [ -n "$cgroup" ]; then
        echo "  $(cgroup_peak "$cgroup")"
        if kill -0 "$server_pid" 2>/dev/null; then echo "  panel: alive"; else echo "  panel: DEAD"; fi
      fi
      if [ -n "$delay" ]; then
        ended=0
        [ -e "$work/fake/ended" ] && ended=$(wc -l <"$work/fake/ended")
        echo "  children ended: $ended"
      fi
      stop_server "$server_pid"
    fi
  done
  [ -n "$nginx_port" ] && [ "$nginx_args" != none ] || return 0
  echo "== $title: nginx"
  if [ -n "$nginx_args" ]; then
    # shellcheck disable=SC2086  # the client arguments, split on purpose
    load "$nginx_worker" "$nginx_port" "" "$1" -- $nginx_args
  else
    load "$nginx_worker" "$nginx_port" "" "$@"
  fi
}

long=$((seconds + 3))  # the slow clients run while the bystander does, and the 3 s before
for scenario in "${scenarios[@]}"; do
  case $scenario in
    readers)
      for n in "${reader_counts[@]}"; do
        each_server "readers $n at $read_rate B/s, ${READER_FORM:-json}" "" "" "" "$long" -- --readers "$n" \
          --read-rate "$read_rate" "${reader_form[@]}"
      done
      ;;
    bodies)
      each_server "bodies $bodies, no credentials" "" "" "" "$long" -- --bodies "$bodies"
      each_server "bodies $bodies, credentials set" "$credentials" "" none "$long" -- --bodies "$bodies"
      ;;
    children)
      each_server "children: 100 POSTs of ${child_seconds} s" "" "$child_seconds" none \
        $((child_seconds + 8)) -- --posts 100 --once
      ;;
    mix)
      each_server "mix" "" "$child_seconds" "--idle 500 --readers 64 --bodies 64" "$long" -- \
        --idle 500 --readers 64 --bodies 64 --posts 16
      ;;
    raw)
      # The readers read for RAW_SECONDS, then wait for the cut: 35 s of no progress once the
      # buffers between are full, or twice that when the server's kernel takes a last piece
      # for its own buffer at the first bound.
      each_server "raw $raw_readers at 400 kB/s" "" "" "" $((raw_seconds + raw_wait)) -- --readers "$raw_readers" \
        --raw --read-rate 409600 --stall-after "$raw_seconds" --once
      ;;
    *) echo "slow_load: no scenario $scenario" ;;
  esac
done
