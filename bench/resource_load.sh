#!/usr/bin/env bash
# Load on the panel's two resources, served by the real program over loopback:
#  - GET /minecraft-log over a 50 MB log file: the server's peak resident memory above idle for
#    one request and for 32 at once, and the log served per second to one curl client, as JSON
#    and as raw text;
#  - GET /minecraft-status with wrk: each request starts one child process (a fake systemctl).
# It runs hearthpanel-test, the panel as shipped but reading its log from the file named by
# HEARTHPANEL_TEST_LOG_PATH, so the host's real log folder is never touched.
#
#   BUILD         build folder holding hearthpanel-test (default: build)
#   REF_BIN       another hearthpanel-test, such as one built from an older commit: its log
#                 figures are printed beside ours, measured in the same run on the same file
#   LOG_MB        size of the log in MB (default: 50); LOG_LINE: the line it repeats
#   LOG_REQUESTS  requests per throughput figure (default: 11)
# Prints figures only; it never fails on a time.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bin=$(build_program hearthpanel-test)
ref=${REF_BIN:-}
size_mb=${LOG_MB:-50}
log_requests=${LOG_REQUESTS:-11}
concurrent=32
if gap=$(missing "$bin" curl wrk python3) || { [ -n "$ref" ] && gap=$(missing "$ref"); }; then
  echo "resource_load: $gap; skipped"
  exit 0
fi

make_work resource_load
# Log-like text, by default with characters the reply must escape (about 1.26 x its size).
# (yes ends on the closed pipe, which pipefail would count as a failure)
line=${LOG_LINE:-'[12:00:00] [Server thread/INFO]: <Steve> joined the game & said "hi"'}
yes "$line" | head -c $((size_mb * 1000000)) >"$work/latest.log" || true
file_bytes=$(stat -c %s "$work/latest.log")

# The server's peak resident memory while COMMAND... runs, in MiB above its size before it
# served any log request ($idle, in kB).
peak_above_idle() {
  local peak
  echo 5 >"/proc/$server_pid/clear_refs"  # resets the peak to the current size
  "$@"
  peak=$(rss_kb "$server_pid" VmHWM)
  awk -v kb=$((peak - idle)) 'BEGIN { printf "%.1f", kb / 1024 }'
}

fetch_log() { curl -s -o /dev/null "$@" "$base/minecraft-log"; }

fetch_log_at_once() {
  local pids=()
  for _ in $(seq "$concurrent"); do
    fetch_log &
    pids+=($!)
  done
  wait "${pids[@]}"
}

# The server's CPU time so far (user and system), in ms.
cpu_ms() { echo $(( $(cpu_ticks "$server_pid") * 1000 / $(getconf CLK_TCK) )); }

# Over LOG_REQUESTS fetches in a row, with curl's extra arguments: MB of log per second by the
# median time of one, and the server's CPU time per fetch in ms, which the machine's other load
# does not change much.
log_rate() {
  local before times
  before=$(cpu_ms)
  times=$(for _ in $(seq "$log_requests"); do fetch_log -w '%{time_total}\n' "$@"; done | sort -n)
  rate=$(awk -v f="$file_bytes" '{ t[NR] = $1 } END { printf "%.0f", f / 1e6 / t[int((NR + 1) / 2)] }' <<<"$times")
  cpu=$(( ($(cpu_ms) - before) / log_requests ))
}

# The log figures of panel BIN under the column NAME.
declare -A one many json_rate json_cpu raw_rate raw_cpu digest
measure_log() {
  local name=$1
  start_test_panel "$2"
  sleep 0.5
  idle=$(rss_kb "$server_pid" VmRSS)
  one[$name]=$(peak_above_idle fetch_log)
  many[$name]=$(peak_above_idle fetch_log_at_once)
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' "$base/minecraft-log")
  if [ "$code" != 200 ]; then
    echo "resource_load: $2 answered GET /minecraft-log with $code; skipped"; exit 0
  fi
  log_rate
  json_rate[$name]=$rate json_cpu[$name]=$cpu
  digest[$name]=$(curl -s "$base/minecraft-log" | sha256sum | cut -c1-12)
  raw_rate[$name]=- raw_cpu[$name]=-
  if [ "$(curl -s -o /dev/null -w '%{content_type}' -H 'Accept: text/plain' "$base/minecraft-log")" \
       = "text/plain; charset=utf-8" ]; then
    log_rate -H 'Accept: text/plain'
    raw_rate[$name]=$rate raw_cpu[$name]=$cpu
  fi
  stop_server "$server_pid"
}

columns=(after)
if [ -n "$ref" ]; then
  columns=(before after)
  measure_log before "$ref"
fi
measure_log after "$bin"

row() { # label array target
  local -n values=$2
  printf '  %-42s' "$1"
  for c in "${columns[@]}"; do printf ' %12s' "${values[$c]}"; done
  printf '   %s\n' "$3"
}
declare -A heading=([before]=before [after]=after)
echo "minecraft-log: $((file_bytes / 1000000)) MB log, $log_requests requests per rate; before: ${ref:-not measured}"
row "" heading target
row "peak RSS above idle, 1 request (MiB)" one "<= 8"
row "peak RSS above idle, $concurrent at once (MiB)" many "<= 64"
row "JSON to one curl client (MB/s of log)" json_rate ">= 600, aiming at 1000"
row "  server CPU per request (ms)" json_cpu ""
row "raw text to one curl client (MB/s of log)" raw_rate ""
row "  server CPU per request (ms)" raw_cpu ""
row "JSON reply, sha-256 prefix" digest "the same bytes"

start_test_panel "$bin"
wrk_run() { # threads connections seconds
  wrk -t"$1" -c"$2" -d"$3"s --latency "$base/minecraft-status" | awk -v c="$2" '
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 }
    /Non-2xx/ { bad = $NF }
    END { printf "minecraft-status: %d connection(s): %.0f requests/s (%.0f us of wall time each), median latency %s%s\n",
          c, rps, 1e6 / rps, p50, (bad ? ", non-2xx " bad : "") }'
}
wrk_run 1 1 3
wrk_run 4 16 5
echo "minecraft-status: with one connection the time per request is one child process plus one HTTP round trip"
