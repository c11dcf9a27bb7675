#!/usr/bin/env bash
# What the metrics cost a running program. First, with REF_COMMIT naming a commit without them
# (main, say), that commit is built in the work folder and pinned_load.sh measures keep-alive
# throughput of both builds and nginx, taking turns in one run. Then the CPU one scrape costs the
# panel and the stub, scraped back to back by one client after every kind of request they count.
#   BUILD=build REF_COMMIT=main SCRAPE_SECONDS=5 bench/metrics_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
scrape_seconds=${SCRAPE_SECONDS:-5}
panel=$(build_program hearthpanel-test)
stub=$(build_program tidewatch)
if why=$(missing "$panel" wrk curl) || why=$(missing "$stub"); then
  echo "metrics_load: skipped, $why"
  exit 0
fi
make_work metrics_load

if [ -n "${REF_COMMIT:-}" ]; then
  echo "== building $REF_COMMIT in $work/ref"
  mkdir "$work/ref"
  git -C "$bench_root" archive "$REF_COMMIT" | tar -x -C "$work/ref"
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$(dirname "$stub")/CMakeCache.txt")
  cmake -S "$work/ref" -B "$work/ref/build" -G Ninja -DCMAKE_BUILD_TYPE="${type:-RelWithDebInfo}" -DKIT_TESTS=OFF >/dev/null
  nice cmake --build "$work/ref/build" --target tidewatch >/dev/null
  echo "== keep-alive throughput: ours (with metrics), ref ($REF_COMMIT), nginx"
  REF_BUILD="$work/ref/build" bash "$bench_root/bench/pinned_load.sh"
fi

# scrape_cost NAME PID URL [USER:PASS]: a request of each kind, then one client scraping back to
# back for SCRAPE_SECONDS; prints the server's CPU time per scrape.
scrape_cost() {
  local name=$1 pid=$2 base=$3 credentials=${4:-}
  local curl_auth=() wrk_auth=()
  if [ -n "$credentials" ]; then
    curl_auth=(-u "$credentials")
    wrk_auth=(-H "Authorization: Basic $(printf %s "$credentials" | base64)")
  fi
  local path
  for path in / /fetch /minecraft-status /minecraft-log /logger /ui/ /nothing; do
    curl -s -o /dev/null "${curl_auth[@]}" "$base$path"
    curl -s -o /dev/null -X POST "${curl_auth[@]}" "$base$path"
  done
  curl -s "${curl_auth[@]}" "$base/metrics" >"$work/$name.metrics"
  local before after n tick_us
  before=$(cpu_ticks "$pid")
  wrk -t1 -c1 -d"${scrape_seconds}s" "${wrk_auth[@]}" "$base/metrics" >"$work/wrk.out"
  after=$(cpu_ticks "$pid")
  n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  tick_us=$((1000000 / $(getconf CLK_TCK)))
  echo "$name: $n scrapes of $(wc -c <"$work/$name.metrics") bytes," \
    "$(awk -v c=$((after - before)) -v t="$tick_us" -v n="$n" 'BEGIN {printf "%.1f", c * t / n}') CPU-us each"
}

echo "== CPU per scrape"
try_test_panel "$panel" /minecraft-status env BASIC_AUTH_USER=admin BASIC_AUTH_PASS=s3cret ||
  { echo "metrics_load: the panel did not come up"; cat "$work/stderr.log"; exit 0; }
scrape_cost hearthpanel "$server_pid" "$base" admin:s3cret
stop_server "$server_pid"

port=$(free_port)
start_server "$work" "$work/stub.log" env PORT="$port" LOG_LEVEL=error "$stub"
wait_http "http://127.0.0.1:$port/"
scrape_cost tidewatch "$server_pid" "http://127.0.0.1:$port"
