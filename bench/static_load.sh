#!/usr/bin/env bash
# Static-file throughput of the panel against nginx on the same files: a small file and a
# 1 MB file under /ui/, each driven by wrk for a few seconds on loopback. Prints requests/s
# for both servers and the panel's share of nginx's figure.
#
# BUILD    build folder holding the hearthpanel binary (default: build)
# WORKERS  nginx worker processes (default: the number of CPUs)
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
panel=$(build_program hearthpanel)
workers=${WORKERS:-$(nproc)}
duration=5s

if gap=$(missing "$panel" wrk nginx curl python3); then
  echo "static_load: $gap" >&2
  exit 1
fi

make_work static_load
static="$work/etc/static"
mkdir -p "$static"
head -c 1024 /dev/zero | tr '\0' 'a' >"$static/small.txt"
head -c 1048576 /dev/urandom >"$static/large.bin"
chmod -R a+rX "$work/etc"

panelPort=$(free_port)
start_server "$work" "$work/panel.log" \
  env -u BASIC_AUTH_USER -u BASIC_AUTH_PASS PORT="$panelPort" LOG_LEVEL=error "$panel"

nginxPort=$(free_port)
start_nginx "$nginxPort" "$workers" "    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    types { text/plain txt; application/octet-stream bin; }
    location /ui/ { alias $static/; }"

wait_http "http://127.0.0.1:$panelPort/ui/small.txt"
wait_http "http://127.0.0.1:$nginxPort/ui/small.txt"

# Requests per second of one wrk run. Wrong replies void the figure; socket errors (a few
# timeouts under full load) are reported beside it.
measure() {
  local out
  out=$(timeout 60 wrk -t4 -c64 -d"$duration" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "static_load: wrong replies from $1: $(grep 'Non-2xx' <<<"$out")" >&2
    echo 0
    return
  fi
  if grep -q 'Socket errors' <<<"$out"; then
    echo "static_load: $1: $(grep 'Socket errors' <<<"$out" | sed 's/^ *//')" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

printf '%-12s %14s %14s %8s\n' file "panel req/s" "nginx req/s" ratio
for file in small.txt large.bin; do
  p=$(measure "http://127.0.0.1:$panelPort/ui/$file")
  n=$(measure "http://127.0.0.1:$nginxPort/ui/$file")
  ratio=$(awk -v p="$p" -v n="$n" 'BEGIN { if (n > 0) printf "%.2f", p / n; else print "-" }')
  printf '%-12s %14s %14s %8s\n' "$file" "$p" "$n" "$ratio"
done
