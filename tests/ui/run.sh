#!/usr/bin/env bash
# Runs the browser tests of the panel's page, its own (panel.test.mjs), what other sites can make
# of it (safety.test.mjs), many tabs of it in one browser (tabs.test.mjs), its road to the
# game's log (log.test.mjs), its small things (details.test.mjs), its backups card
# (backups.test.mjs) and its console (console.test.mjs): run.sh <panel-binary> <screenshot-dir>
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <panel-binary> <screenshot-dir>" >&2
  exit 2
fi
panel=$(realpath "$1")
shots=$(realpath -m "$2")
cd "$(dirname "$0")"
bash install.sh

export PANEL_BIN="$panel" SCREENSHOT_DIR="$shots"
# One file at a time: node runs the files of one call at once, and more browsers and panels beside
# each other slow the page's timed steps on a busy machine. Every file runs, and any failure fails.
failed=0
for test in panel safety tabs log details backups console; do
  node --test "$test.test.mjs" || failed=1
done
exit "$failed"
