#!/usr/bin/env bash
# Runs the browser test of the panel's page: run.sh <panel-binary> <screenshot-dir>
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <panel-binary> <screenshot-dir>" >&2
  exit 2
fi
panel=$(realpath "$1")
shots=$(realpath -m "$2")
cd "$(dirname "$0")"

# npm records what it installed in node_modules/.package-lock.json; a newer lock means stale.
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  # The test drives the system's Chromium; a browser download is neither wanted nor possible.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi

PANEL_BIN="$panel" SCREENSHOT_DIR="$shots" exec node --test panel.test.mjs
