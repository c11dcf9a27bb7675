#!/usr/bin/env bash
# Runs the browser tests of the panel's page, its own (panel.test.mjs), its backups card
# (backups.test.mjs) and what other sites can make of it (safety.test.mjs):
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

PANEL_BIN="$panel" SCREENSHOT_DIR="$shots" exec node --test panel.test.mjs backups.test.mjs safety.test.mjs
