#!/usr/bin/env bash
# Checks the systemd units as installed by the package's layout: systemd-analyze verify finds no
# fault in them, the sandbox keeps each unit's exposure score low, so loosening it fails here, and
# the limits leave the engine the files and tasks it may use.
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
# What the units run besides the programs: the reload's kill, from procps, a dependency.
install -D /bin/kill "$root/bin/kill"

# The highest exposure the sandbox may reach, in tenths of the score out of 10 that it prints.
max_exposure=20
# The tasks each program may run at once: 64 handler threads, 8 of the engine's own and the main
# thread, and for the panel one systemctl child for each handler.
declare -A tasks_needed=([hearthpanel.service]=137 [tidewatch.service]=73)
# The engine derives its connection cap from the open-file limit.
files_needed=65536
setting() { sed -n "s/^$2=//p" "$root/usr/lib/systemd/system/$1" | tail -n 1; }
# verify finds no fault in the unit (it exits 0 for some warnings, so any line it prints is one);
# the units name their manual pages, which verify looks up with man: the installed ones.
verify() {
  local report
  report=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$1" 2>&1) || { echo "$report"; exit 1; }
  if [ -n "$report" ]; then
    echo "$report"
    exit 1
  fi
}
# The sandbox keeps the unit's exposure at most max_exposure.
secure() {
  if ! systemd-analyze security --offline=yes --root="$root" --threshold="$max_exposure" "$1" >"$root/security.txt" 2>&1; then
    cat "$root/security.txt"
    echo "units_test: $1 scores over $max_exposure tenths"
    exit 1
  fi
  echo "units_test: $1 verified; $(grep 'Overall exposure' "$root/security.txt")"
}
at_least() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ]; }
for unit in hearthpanel.service tidewatch.service; do
  at_least "$(setting "$unit" LimitNOFILE)" "$files_needed" || { echo "units_test: $unit: LimitNOFILE under $files_needed"; exit 1; }
  at_least "$(setting "$unit" TasksMax)" "${tasks_needed[$unit]}" || { echo "units_test: $unit: TasksMax under ${tasks_needed[$unit]}"; exit 1; }
  # A call outside the filter must fail, not kill the program mid-request.
  [ "$(setting "$unit" SystemCallErrorNumber)" = EPERM ] || { echo "units_test: $unit: no SystemCallErrorNumber=EPERM"; exit 1; }
  verify "$unit"
  secure "$unit"
done

# The backup program's units: oneshots as the game's user, sandboxed as tightly, low priority, and
# the timer. Templates are checked through an instance of the name form the panel passes.
instance=20260103T120352Z_manual
for unit in hearthpanel-backup.service "hearthpanel-restore@$instance.service" "hearthpanel-delete@$instance.service" \
            hearthpanel-backup.timer; do
  verify "$unit"
  case "$unit" in *.timer) echo "units_test: $unit verified"; continue ;; esac
  template=${unit/@$instance/@}
  [ "$(setting "$template" SystemCallErrorNumber)" = EPERM ] || { echo "units_test: $unit: no SystemCallErrorNumber=EPERM"; exit 1; }
  [ "$(setting "$template" Type)" = oneshot ] || { echo "units_test: $unit is no oneshot"; exit 1; }
  secure "$unit"
done
