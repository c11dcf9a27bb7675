#!/usr/bin/env bash
# The panel's page in headless Chromium over generated game logs (chat, joins, warnings, stack
# traces) of 0.1, 10 and 50 MB: time to the newest line, longest main-thread task while loading
# and while idle, tab memory, bytes downloaded while nothing is written, how soon appended lines
# show (median and worst), filter keystrokes, and the newest line again over a 5 Mbit/s link
# with 40 ms latency. The page of OLD_PAGE_REV (by default the last one that polled the log with
# ranges every 2 s, before the panel pushed new lines) runs beside the page of the work tree
# against the same panel, so both compare in one run. Prints figures only; it never fails on a
# time.
#
# BUILD              build folder holding hearthpanel-test (default: build)
# OLD_PAGE_REV       commit whose etc/static is measured as "old page"; empty to skip it
# PAGE_LOG_MB        log sizes in MB, comma-separated (default: 0.1,10,50)
# PAGE_IDLE_SECONDS  length of the polling window (default: 60)
# PAGE_WAIT_SECONDS  longest wait for the page to show a line (default: 60)
# PAGE_APPENDS       lines appended one at a time, each timed (default: 10)
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bin=$(build_program hearthpanel-test)
old_rev=${OLD_PAGE_REV-69d5b313e579aa719b9e514e914cd93d07c2d9f7}
if gap=$(missing "$bin" node npm curl python3); then
  echo "page_load: $gap; skipped"
  exit 0
fi
bash "$bench_root/tests/ui/install.sh" >/dev/null

# Copies etc/static as of commit REV into DIR.
page_at() {
  mkdir -p "$2"
  local f
  for f in index.html panel.css panel.js; do
    git -C "$bench_root" show "$1:etc/static/$f" >"$2/$f" 2>/dev/null || return 1
  done
}

make_work page_load
mkdir -p "$work/etc"
pages=("new page=$bench_root/etc/static")
if [ -n "$old_rev" ]; then
  if page_at "$old_rev" "$work/old"; then
    pages=("old page=$work/old" "${pages[@]}")
  else
    echo "page_load: no page at $old_rev in git; measuring the new page alone"
  fi
fi
start_test_panel "$bin"
node "$bench_root/bench/page_bench.mjs" "$base" "$work/latest.log" "$work/etc/static" "${pages[@]}"
