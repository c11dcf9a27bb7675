#!/usr/bin/env bash
# The shipped logrotate rule of the activity record with Debian's logrotate, against the panel's
# test build: the rule parses, a forced rotation moves the file away, and the panel goes on
# writing, into a new file at the same path, losing no record. Only the path changes, and the
# su line, since the test runs as whoever runs it and not as the panel's user.
#   logrotate_test.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: logrotate_test.sh <build-dir>}")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for tool in logrotate curl python3; do
  command -v "$tool" >/dev/null || { echo "logrotate_test: skipped, $tool missing"; exit 77; }
done

# shellcheck source=bench/lib.sh
. "$source_dir/bench/lib.sh"
make_work logrotate_test
chmod 700 "$work"  # logrotate refuses a folder others may write
fail() {
  echo "logrotate_test: $*"
  cat "$work/stderr.log" 2>/dev/null || true
  exit 1
}

rule=$source_dir/deploy/logrotate/hearthpanel
grep -qF /var/log/hearthpanel/activity.log "$rule" || fail "the rule names another file"
grep -qE '^\s*su hearthpanel hearthpanel$' "$rule" || fail "the rule does not run as the panel's user"
sed -e "s#/var/log/hearthpanel/activity.log#$work/logs/activity.log#" -e '/^\s*su /d' "$rule" >"$work/rule"
mkdir -p "$work/logs" "$work/etc/static"
try_test_panel "$build/hearthpanel-test" /minecraft-status env ACTIVITY_LOG="$work/logs/activity.log" ||
  fail "the panel did not come up"

level() { curl -s -o /dev/null -w '%{http_code}' -X PUT -d "{\"level\":\"$1\"}" "$base/logger"; }
records() { [ -e "$1" ] && wc -l <"$1" || echo 0; }
rotate() { logrotate -f -s "$work/state" "$work/rule" >"$work/rotate.log" 2>&1 || { cat "$work/rotate.log"; fail "logrotate failed"; }; }

[ "$(level warn)" = 200 ] || fail "the first change was refused"
rotate
[ "$(records "$work/logs/activity.log.1")" = 1 ] || fail "the rotated file does not hold the first record"
[ ! -e "$work/logs/activity.log" ] || fail "logrotate made a new file, which the rule leaves to the panel"
for want in info error; do
  [ "$(level "$want")" = 200 ] || fail "a change after the rotation was refused"
done
[ "$(records "$work/logs/activity.log")" = 2 ] || fail "the panel did not go on in a new file"
grep -q '"argument":"error"' "$work/logs/activity.log" || fail "the new file lacks the last record"
# Once more: the older file is compressed, the newer kept as it is, and still nothing is lost.
rotate
[ "$(level debug)" = 200 ] || fail "a change after the second rotation was refused"
[ -e "$work/logs/activity.log.2.gz" ] || fail "the older file was not compressed"
total=$(( $(gzip -dc "$work/logs/activity.log.2.gz" | wc -l) + $(records "$work/logs/activity.log.1") + $(records "$work/logs/activity.log") ))
[ "$total" = 4 ] || fail "$total records across the files, not 4"
echo "logrotate_test: the panel went on writing through two rotations, all 4 records kept"
