#!/usr/bin/env bash
# The road of one fresh GET /minecraft-status through the code on the thread that serves it:
# how many source files it enters and how often it passes from one file to another. Each tree
# (this one, and REF_SRC when it names another checkout, such as the commit before a change) is
# built once more in WALK_BUILD/<name> with -finstrument-functions and bench/walk_trace.c, which
# notes every function each thread enters; the panel serves one request and stops, and the
# serving thread's notes from its first step of the request to its rest after it are read back
# with addr2line. Only the project's own code is counted, not the libraries'.
#   REF_SRC=/tmp/ref WALK_BUILD=/tmp/walk bench/file_walk.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
walk_build=${WALK_BUILD:-/tmp/file_walk}
if why=$(missing "$(command -v cmake)" addr2line curl python3 gcc); then
  echo "file_walk: skipped, $why"
  exit 0
fi
make_work file_walk
mkdir -p "$walk_build"
gcc -O1 -fno-pie -c "$bench_root/bench/walk_trace.c" -o "$walk_build/walk_trace.o"

# Builds the panel's test program of tree SRC in WALK_BUILD/NAME; prints its path.
build_tree() {
  local name=$1 src=$2 out="$walk_build/$1"
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fno-pie -finstrument-functions -finstrument-functions-exclude-file-list=/usr/include" \
    -DCMAKE_EXE_LINKER_FLAGS="-no-pie $walk_build/walk_trace.o -lpthread" >/dev/null
  cmake --build "$out" --target hearthpanel-test -j "${JOBS:-4}" >/dev/null
  echo "$out/hearthpanel-test"
}

# Serves one fresh GET /minecraft-status with BIN and counts its walk.
walk() {
  local name=$1 bin=$2 port traces="$work/$1"
  mkdir -p "$traces"
  port=$(free_port)
  fake_systemctl "$work/fake"
  (cd "$work" && exec env WALK_TRACE_DIR="$traces" PATH="$work/fake:$PATH" PORT="$port" LOG_LEVEL=error \
    HEARTHPANEL_TEST_LOG_PATH="$work/latest.log" "$bin" >/dev/null 2>&1) &
  local pid=$!
  # Up once it takes a connection, which carries no request.
  python3 -c "import socket, sys, time
for _ in range(300):
    try: socket.create_connection(('127.0.0.1', $port)).close(); sys.exit(0)
    except OSError: time.sleep(0.05)
sys.exit(1)"
  # A first request starts what is made once for the process (tables, caches); the one counted
  # comes after it, on a connection of its own.
  curl -s -o /dev/null "http://127.0.0.1:$port/logger"
  curl -s -o /dev/null "http://127.0.0.1:$port/minecraft-status"
  kill "$pid"
  wait "$pid" || true
  python3 - "$bin" "$traces" "$name" <<'PY'
import os, subprocess, sys
binary, traces, name = sys.argv[1:4]
runs = {}
for t in os.listdir(traces):
    runs[t] = [line.strip() for line in open(os.path.join(traces, t))]
addresses = sorted({a for r in runs.values() for a in r})
out = subprocess.run(["addr2line", "-f", "-C", "-e", binary] + addresses, capture_output=True, text=True).stdout.splitlines()
where = {a: (out[2 * i], out[2 * i + 1].split(":")[0]) for i, a in enumerate(addresses)}
def named(r, part):
    return [i for i, a in enumerate(r) if part in where[a][0]]
# The thread that served the request: the one that ran its handler. Its walk runs from the end
# of the thread's last rest before the request to its first rest after the request ended.
serving = next(r for r in runs.values() if named(r, "minecraft_status::Resource::Get"))
handler = min(named(serving, "minecraft_status::Resource::Get"))
sleeps = sorted(named(serving, "share::poll") + named(serving, "serviceRound"))
first = max([i for i in sleeps if i < handler], default=-1) + 1
last = max(named(serving, "finishServing"))
end = min([i for i in sleeps if i > last], default=len(serving))
files = [os.path.relpath(where[a][1]) if where[a][1] != "??" else "??" for a in serving[first:end]]
files = [f for f in files if f != "??"]
switches = sum(1 for a, b in zip(files, files[1:]) if a != b)
print(f"{name}: {len(set(files))} files, {switches} switches between them, {len(files)} functions entered")
if os.environ.get("WALK_LIST"):
    for f in sorted(set(files), key=lambda f: -files.count(f)):
        print(f"  {files.count(f):5d} {f}")
PY
}

# WALK_LIST=1 lists the files too, with how many functions of each were entered.
walk ours "$(build_tree ours "$bench_root")"
[ -n "${REF_SRC:-}" ] && walk ref "$(build_tree ref "$REF_SRC")"
exit 0
