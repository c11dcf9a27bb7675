#!/usr/bin/env bash
# Installs the browser test's npm packages into tests/ui/node_modules when they are missing or
# older than the lock. The page benchmark uses them too.
set -euo pipefail
cd "$(dirname "$0")"
# npm records what it installed in node_modules/.package-lock.json; a newer lock means stale.
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  # The test drives the system's Chromium; a browser download is neither wanted nor possible.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
