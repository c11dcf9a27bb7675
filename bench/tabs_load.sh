#!/usr/bin/env bash
# TABS tabs of the panel's page in one browser profile (one host, so the six connections of
# HTTP/1.1), the page of REF_PAGE_REV (by default main when this was written, before the tabs
# shared one stream) beside the page of the work tree, against the same panel: how many tabs
# show the state, how many log streams they ask for, how soon a line shows in all of them.
# Prints figures only; it never fails on a time.
#
#   TABS=10 REF_PAGE_REV=main bench/tabs_load.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
bin=$(build_program hearthpanel-test)
ref_rev=${REF_PAGE_REV-ce71840}
if gap=$(missing "$bin" node npm curl python3); then
  echo "tabs_load: $gap; skipped"
  exit 0
fi
bash "$bench_root/tests/ui/install.sh" >/dev/null
make_work tabs_load
mkdir -p "$work/etc"
pages=("ours=$bench_root/etc/static")
if [ -n "$ref_rev" ]; then
  mkdir -p "$work/ref"
  if git -C "$bench_root" archive "$ref_rev" etc/static | tar -x -C "$work/ref" --strip-components=2; then
    pages=("reference=$work/ref" "${pages[@]}")
  else
    echo "tabs_load: no page at $ref_rev in git; measuring ours alone"
  fi
fi
start_test_panel "$bin"
node "$bench_root/bench/tabs_bench.mjs" "$base" "$work/latest.log" "$work/etc/static" "${pages[@]}"
