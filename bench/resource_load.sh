#!/usr/bin/env bash
# Load on the panel's two resources, served by the real program over loopback:
#  - GET /minecraft-log over a 50 MB log file: time per request, throughput, and the server's
#    peak resident memory above idle as a multiple of the file's size;
#  - GET /minecraft-status with wrk: each request starts one child process (a fake systemctl).
# It runs hearthpanel-test, the panel as shipped but reading its log from the file named by
# HEARTHPANEL_TEST_LOG_PATH, so the host's real log folder is never touched.
# Prints figures only; it never fails on a time.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bin=$(build_program hearthpanel-test)
size_mb=${LOG_MB:-50}
log_requests=${LOG_REQUESTS:-10}
if gap=$(missing "$bin" curl wrk python3); then
  echo "resource_load: $gap; skipped"
  exit 0
fi

make_work resource_load
# Log-like text, by default with characters the reply must escape (about 1.26 x its size).
# (yes ends on the closed pipe, which pipefail would count as a failure)
line=${LOG_LINE:-'[12:00:00] [Server thread/INFO]: <Steve> joined the game & said "hi"'}
yes "$line" | head -c $((size_mb * 1000000)) >"$work/latest.log" || true
file_bytes=$(stat -c %s "$work/latest.log")

port=$(free_port)
base="http://127.0.0.1:$port"
if ! start_test_panel "$bin" "$port"; then
  echo "resource_load: the panel did not come up"; cat "$work/stderr.log"; exit 0
fi
server=$server_pid

status=$(curl -s "$base/minecraft-status")
code=$(curl -s -o /dev/null -w '%{http_code}' "$base/minecraft-log")
if [ "$code" != 200 ] || [ "$status" != '{"status":true}' ]; then
  echo "resource_load: unexpected replies (log $code, status $status); skipped"; exit 0
fi

sleep 0.5
idle=$(rss_kb "$server" VmRSS)
echo 5 >"/proc/$server/clear_refs" 2>/dev/null || true  # resets the peak to the current size
start=$(date +%s.%N)
reply_bytes=0
for _ in $(seq "$log_requests"); do
  reply_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$base/minecraft-log")
done
end=$(date +%s.%N)
peak=$(rss_kb "$server" VmHWM)
awk -v s="$start" -v e="$end" -v n="$log_requests" -v f="$file_bytes" -v r="$reply_bytes" \
    -v idle="$idle" -v peak="$peak" 'BEGIN {
  per = (e - s) / n
  printf "minecraft-log: %d requests, file %.1f MB, reply %.1f MB\n", n, f / 1e6, r / 1e6
  printf "minecraft-log: %.1f ms per request, %.0f MB/s of log served\n", per * 1000, f / 1e6 / per
  printf "minecraft-log: peak RSS %.1f MB above idle %.1f MB = %.2f x the file size (target <= 2.5)\n",
    (peak - idle) / 1024, idle / 1024, (peak - idle) * 1024 / f
}'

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
