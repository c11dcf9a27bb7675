#!/usr/bin/env bash
# Runs the browser tests of the panel's page, its own (panel.test.mjs), what other sites can make
# of it (safety.test.mjs), its backups card (backups.test.mjs) and its console (console.test.mjs):
# run.sh <panel-binary> <screenshot-dir>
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
# The backups' and the console's tests run after the others, one at a time, not beside them: node
# runs the files of one call at once, and another browser and panel beside them slow the page's
# timed steps on a busy machine.
node --test panel.test.mjs safety.test.mjs
node --test backups.test.mjs
exec node --test console.test.mjs
