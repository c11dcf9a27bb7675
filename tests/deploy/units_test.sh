#!/usr/bin/env bash
# Checks the systemd units as installed by the package's layout: systemd-analyze verify finds no
# fault in them, and the sandbox keeps each unit's exposure score low, so loosening it fails here.
#   units_test.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: units_test.sh <build-dir>}")

if ! command -v systemd-analyze >/dev/null; then
  echo "units_test: systemd-analyze is not installed; skipping the unit checks"
  exit 77
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# The units name /usr paths; verify resolves them, and the targets they hang on, inside the root.
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
cp -a /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"

# The highest exposure the sandbox may reach, in tenths of the score out of 10 that it prints.
max_exposure=20
for unit in hearthpanel.service tidewatch.service; do
  # verify exits 0 for some warnings, so any line it prints is a fault too.
  report=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || { echo "$report"; exit 1; }
  if [ -n "$report" ]; then
    echo "$report"
    exit 1
  fi
  if ! systemd-analyze security --offline=yes --root="$root" --threshold="$max_exposure" "$unit" >"$root/security.txt" 2>&1; then
    cat "$root/security.txt"
    echo "units_test: $unit scores over $max_exposure tenths"
    exit 1
  fi
  echo "units_test: $unit verified; $(grep 'Overall exposure' "$root/security.txt")"
done
