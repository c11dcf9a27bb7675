#!/usr/bin/env bash
# The panel when the system is out of something, each way made to happen, and what its clients
# got; against the test build in BUILD and, with REF_BUILD, the one there, one after the other:
#   stacks   the first STACK_FAULTS (10) mappings of a request's stack fail (the preloaded
#            fault shim of BUILD), 30 fresh GET /logger one after another, RUNS (3) times
#   tasks    a pids cgroup of TASKS (6) with the panel on 9 processors, 9 fresh GET /logger
#   files    an open-file limit of FILES (300), INFO_CLIENTS (1000) GET /minecraft-info at once;
#            then the same with every pipe, eventfd, socket and descriptor copy failing (the shim)
#   memory   an address-space limit of AS_MIB (200) MiB, BODIES (1000) slow bodies held, then
#            20 GET /logger beside them
# For each: the replies by status (a 200 of the info route with nothing in it counted apart),
# the requests left unanswered, and whether the panel was still running after.
#   BUILD=build REF_BUILD=/tmp/ref/build bench/failure_load.sh [scenario...]
# Nothing here fails on a figure.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
stack_faults=${STACK_FAULTS:-10}
runs=${RUNS:-3}
tasks=${TASKS:-6}
files=${FILES:-300}
info_clients=${INFO_CLIENTS:-1000}
as_mib=${AS_MIB:-200}
bodies=${BODIES:-1000}
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(stacks tasks files memory)

test_builds failure_load python3 curl taskset prlimit
shim="$(build_program libe2e_fault_shim.so)"
make_work failure_load
ulimit -n $((2 * bodies + info_clients + 256)) 2>/dev/null || true
: >"$work/latest.log"

# Sends COUNT requests for PATH to PORT, ALL at once (else one after another, each on a fresh
# connection), each given 10 s; prints the replies by status and those unanswered.
requests() {
  python3 - "$@" <<'PY'
import collections, socket, sys, threading
port, path, count, together = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4] == "all"
seen = collections.Counter()
lock = threading.Lock()
def one():
    got = "none"
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while True:
            data = s.recv(65536)
            if not data: break
            reply += data
        s.close()
        if reply:
            head, _, body = reply.partition(b"\r\n\r\n")
            got = head.split(b" ")[1].decode()
            if got == "200" and body.strip() == b"{}": got = "200 {}"
    except OSError:
        pass
    with lock:
        seen[got] += 1
if together:
    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads: t.start()
    for t in threads: t.join()
else:
    for _ in range(count): one()
print(", ".join(f"{k}: {v}" for k, v in sorted(seen.items())))
PY
}

# Whether the panel still runs, or how it ended.
fate() {
  if kill -0 "$server_pid" 2>/dev/null; then echo "running"; return; fi
  local status=0
  wait "$server_pid" || status=$?
  echo "ended with status $status"
}

# Starts the panel BIN with the wrapper words after it; says so and returns 1 when it does not come up.
panel() {
  local bin=$1
  shift
  try_test_panel "$bin" /logger "$@" || { echo "did not come up: $(head -c 300 "$work/stderr.log")"; return 1; }
}

scenario() {
  local bin=$1
  case $2 in
    stacks)
      for run in $(seq "$runs"); do
        panel "$bin" env LD_PRELOAD="$shim" FAULT_STACKS="$stack_faults" || continue
        echo "  run $run: $(requests "$port" /logger 30 one); panel $(fate)"
        stop_server "$server_pid"
      done ;;
    tasks)
      make_cgroup pids
      [ -n "$cgroup" ] || { echo "  skipped: no pids cgroup can be made here"; return; }
      echo "$tasks" >"$cgroup/pids.max"
      in_cgroup "$cgroup"
      panel "$bin" "${joined[@]}" taskset -c 0-8 || return 0
      echo "  $(requests "$port" /logger 9 all); panel $(fate)"
      stop_server "$server_pid" ;;
    files)
      panel "$bin" prlimit --nofile="$files:$files" -- || return 0
      echo "  at $files files: $(requests "$port" /minecraft-info "$info_clients" all); panel $(fate)"
      stop_server "$server_pid"
      # Failing once the panel listens.
      panel "$bin" env LD_PRELOAD="$shim" FAULT_DESCRIPTORS="$work/out-of-files" || return 0
      echo "pipe2,eventfd,socket,dup" >"$work/out-of-files"
      echo "  none to be had: $(requests "$port" /minecraft-info "$info_clients" all); panel $(fate)"
      stop_server "$server_pid"
      rm -f "$work/out-of-files" ;;
    memory)
      panel "$bin" taskset -c 0,1 prlimit --nofile=$((2 * bodies + 64)) --as=$((as_mib << 20)) -- || return 0
      python3 "$bench_root/bench/slow_clients.py" --port "$port" --bodies "$bodies" --seconds 15 --once >/dev/null &
      local clients=$!
      sleep 5
      echo "  beside $bodies slow bodies: $(requests "$port" /logger 20 one); panel $(fate)"
      wait "$clients" || true
      stop_server "$server_pid" ;;
  esac
}

for s in "${scenarios[@]}"; do
  for i in "${!builds[@]}"; do
    echo "$s, $([ "$i" = 0 ] && echo ours || echo ref):"
    scenario "${builds[$i]}" "$s"
  done
done
