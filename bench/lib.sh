# shellcheck shell=bash
# Plumbing shared by the load scripts; source it, do not run it:
#   . "$(dirname "$0")/lib.sh"
# Everything started through it is stopped, and its work folder removed, when the script ends.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_pids=()
work=""

# Absolute path of program NAME in the build folder $BUILD (default build), taken from the
# current folder if it is there, else from the repository. The program may not exist yet.
build_program() {
  local build=${BUILD:-build}
  case $build in /*) ;; *) [ -d "$build" ] || build="$bench_root/$build" ;; esac
  [ -d "$build" ] && build=$(cd "$build" && pwd)
  echo "$build/$1"
}

# Prints which of PROGRAM (a path) and the TOOL... commands is missing, if one is; fails when
# all are there.
missing() {
  [ -x "$1" ] || { echo "$1 not built"; return 0; }
  shift
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool missing"; return 0; }
  done
  return 1
}

# test_builds NAME TOOL...: sets builds to the panel's test build in $BUILD and, when REF_BUILD
# names another build folder (of the commit before a change, say), the one there too. When one
# is not built or a TOOL is missing, says so and ends the script NAME: skipped, not failed.
test_builds() {
  local name=$1 bin why
  shift
  builds=("$(build_program hearthpanel-test)")
  [ -n "${REF_BUILD:-}" ] && builds+=("$(BUILD=$REF_BUILD build_program hearthpanel-test)")
  for bin in "${builds[@]}"; do
    if why=$(missing "$bin" "$@"); then
      echo "$name: skipped, $why"
      exit 0
    fi
  done
}

# Makes the work folder $work (/tmp/NAME.XXXXXX) and arranges the clean-up on exit. Readable by
# all, since nginx workers run as an unprivileged user.
make_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$work"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local pid g
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$work" ]; then rm -rf "$work"; fi
  for g in "${bench_cgroups[@]}"; do rmdir "$g" 2>/dev/null || true; done
}

# Marks PID as one to stop on exit.
track() { bench_pids+=("$1"); }

# A loopback port nothing listens on now, chosen by the kernel.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for URL to give any HTTP reply.
wait_http() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  return 1
}

# Runs COMMAND... in folder DIR in the background with its stderr in LOG; sets server_pid.
start_server() {
  local dir=$1 log=$2
  shift 2
  (cd "$dir" && exec "$@" 2>"$log") &
  server_pid=$!
  track "$server_pid"
}

# Stops server PID and waits for it to end; one that has ended already is no error.
stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Starts Debian's nginx from $work/nginx with WORKERS workers and one server on
# 127.0.0.1:PORT whose directives are SERVER_BODY; sets nginx_pid. WORKERS 0 means one process
# that serves itself, with no master, under the command WRAPPER... when given (valgrind ...).
start_nginx() {
  local port=$1 workers=$2 body=$3 dir="$work/nginx" master=on
  shift 3
  [ "$workers" = 0 ] && workers=1 master=off
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
master_process $master;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 32768; }
http {
  access_log off;
  # Its default closes a keep-alive connection after 1,000 requests; ours never do.
  keepalive_requests 100000000;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
$body
  }
}
CONF
  "$@" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
  nginx_pid=$!
  track "$nginx_pid"
}

# The directives for start_nginx that answer like tidewatch's GET /: the same reply, the header
# fields every reply of ours carries for browsers included, so that the two do the same work.
nginx_tidewatch_root="    location / {
      default_type application/json;
      add_header X-Content-Type-Options nosniff always;
      add_header Content-Security-Policy \"default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'\" always;
      add_header X-Frame-Options DENY always;
      add_header Referrer-Policy no-referrer always;
      return 200 '{}\n';
    }"

# A systemctl in folder DIR that says every unit is active, with the figures of a running one,
# and does all it is asked; put DIR first in PATH. A start or stop takes as many seconds as the
# file DIR/delay holds, when there is one, and then adds the time it ended to DIR/ended, so that
# a benchmark can stand in for a slow unit and see when its children ended.
fake_systemctl() {
  mkdir -p "$1"
  cat >"$1/systemctl" <<'SH'
#!/bin/sh
case $1 in
  is-active) echo active; exit 0 ;;
  show) printf 'ActiveState=active\nStateChangeTimestamp=Fri 2026-12-25 03:00:00 UTC\nMemoryCurrent=2147483648\nCPUUsageNSec=5000000000\nMainPID=1234\n'; exit 0 ;;
esac
here=$(dirname "$0")
[ -f "$here/delay" ] || exit 0
sleep "$(cat "$here/delay")"
date +%s.%N >>"$here/ended"
exit 0
SH
  chmod +x "$1/systemctl"
}

# try_test_panel BIN READY_PATH [WRAPPER...]: starts the panel's test build BIN from $work on a
# fresh port, under the command WRAPPER... when given (prlimit ...), reading its log from
# $work/latest.log and asking the fake systemctl. Its stderr goes to $work/stderr.log; its
# stdout, which only echoes refused status changes, nowhere, so that the script's own output
# stays figures. Sets port, base and server_pid; fails when GET READY_PATH finds no answer.
try_test_panel() {
  local bin=$1 ready=$2
  shift 2
  port=$(free_port)
  base="http://127.0.0.1:$port"
  fake_systemctl "$work/fake"
  start_server "$work" "$work/stderr.log" "$@" env PATH="$work/fake:$PATH" PORT="$port" LOG_LEVEL=error \
    HEARTHPANEL_TEST_LOG_PATH="$work/latest.log" "$bin" >/dev/null
  wait_http "$base$ready"
}

# try_test_panel BIN without a wrapper, ready at /minecraft-status. When the panel does not
# answer, says so with its stderr and ends the script: the benchmark is skipped, not failed.
start_test_panel() {
  try_test_panel "$1" /minecraft-status && return
  echo "$(basename "$0" .sh): $1 did not come up"
  cat "$work/stderr.log"
  exit 0
}

# Makes a cgroup of CONTROLLER for this run, removed when the script ends, and sets cgroup to
# it; to nothing when none can be made (that needs root, and cgroup v1 controllers or v2).
bench_cgroups=()
make_cgroup() {
  local dir name
  name="$(basename "$0" .sh).$$.$1.${#bench_cgroups[@]}"
  cgroup=""
  for dir in "/sys/fs/cgroup/$1" /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -w "$dir" ] || continue
    if mkdir "$dir/$name" 2>/dev/null; then
      cgroup="$dir/$name"
      bench_cgroups+=("$cgroup")
      return
    fi
  done
}

# make_cgroup memory, holding at most BYTES.
memory_cgroup() {
  make_cgroup memory
  [ -n "$cgroup" ] || return 0
  if [ -e "$cgroup/memory.max" ]; then echo "$1" >"$cgroup/memory.max"; else echo "$1" >"$cgroup/memory.limit_in_bytes"; fi
}

# Sets joined to the words that, put before a command, run it inside CGROUP (none for an empty one).
in_cgroup() {
  joined=()
  [ -n "$1" ] && joined=(sh -c "echo \$\$ > $1/cgroup.procs; exec \"\$@\"" sh)
  return 0
}

# The peak memory use of memory cgroup CGROUP (v2, or v1) against its limit, and how many times
# the kernel killed a process of it for memory.
cgroup_peak() {
  local g=$1 peak limit events=$1/memory.events kills
  peak=$(cat "$g/memory.peak" 2>/dev/null || cat "$g/memory.max_usage_in_bytes" 2>/dev/null || echo -1)
  limit=$(cat "$g/memory.max" 2>/dev/null || cat "$g/memory.limit_in_bytes" 2>/dev/null || echo -1)
  [ -e "$events" ] || events=$g/memory.oom_control
  kills=$(awk '$1 == "oom_kill" { print $2 }' "$events" 2>/dev/null || true)
  echo "cgroup: peak $((peak >> 20)) MiB of $((limit >> 20)), processes killed for memory ${kills:-?}"
}

# FIELD (VmRSS, VmHWM, ...) of process PID from /proc, in kB.
rss_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# Samples PID's threads and resident memory until it ends or the file STOP appears; prints the
# peaks, and the kernel's own high-water mark of its resident memory (VmHWM), which catches a
# peak between two samples.
watch_peaks() {
  local pid=$1 stop=$2 threads=0 rss=0 hwm=0 t r h
  while [ ! -e "$stop" ] && kill -0 "$pid" 2>/dev/null; do
    t=$(rss_kb "$pid" Threads 2>/dev/null || echo 0)
    r=$(rss_kb "$pid" VmRSS 2>/dev/null || echo 0)
    h=$(rss_kb "$pid" VmHWM 2>/dev/null || echo 0)
    [ "${t:-0}" -gt "$threads" ] && threads=$t
    [ "${r:-0}" -gt "$rss" ] && rss=$r
    [ "${h:-0}" -gt "$hwm" ] && hwm=$h
    sleep 0.2
  done
  echo "peaks: threads $threads, resident $((rss / 1024)) MiB (high-water $((hwm / 1024)) MiB)"
}

# CPU time (user and system) the processes PID... have used so far, in clock ticks; one that
# has ended counts 0.
cpu_ticks() {
  local pid sum=0
  for pid in "$@"; do sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0))); done
  echo "$sum"
}

# Requests/sec of the wrk report in FILE.
rps() { awk '/Requests\/sec/ {print $2}' "$1"; }

# wrk's latency percentile P (50%, 99%) in its --latency report FILE, in milliseconds.
latency_ms() {
  awk -v p="$2" '$1 == p { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    print (u == "us" ? v / 1000 : (u == "s" ? v * 1000 : v)) }' "$1"
}

# The median of the numbers on standard input, blank-separated.
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
