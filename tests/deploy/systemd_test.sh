#!/usr/bin/env bash
# The package's units under a real systemd (scratch_systemd.sh), as the operator meets them: a
# start returns once the port answers; a start whose port is taken fails and is tried again
# until the port is free; a reload, and a SIGHUP, start the program again with the settings
# file read anew; the journal files each line under its level's priority, the JSON unchanged;
# a proxy on the same host is believed as shipped; and an error line of the installed programs,
# with their debug symbols, names functions.
#   systemd_test.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: systemd_test.sh <build-dir>}")
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "systemd_test: a service manager of its own needs root; skipping"
  exit 77
fi

# shellcheck source=tests/deploy/scratch_systemd.sh
. "$here/scratch_systemd.sh"
work=$(mktemp -d)
trap 'scratch_halt; rm -rf --one-file-system "$work"' EXIT
# At the lowest priority, so the build slows no test that runs beside it.
nice -n 19 "$here/../../scripts/package" "$build/package" >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
mkdir -p "$work/upper"
cp $(tail -n 2 "$work/package.log") "$work/upper/"

failures=0
fail() { echo "systemd_test: $*"; failures=$((failures + 1)); }
show() { scratch_run systemctl show --property="$2" --value "$1.service"; }
# await WHAT COMMAND...: the command succeeds within a minute; what follows depends on it.
await() {
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what: not within a minute"
  scratch_run journalctl --no-pager -u hearthpanel.service | tail -n 40
  exit 1
}
active() { [ "$(show hearthpanel ActiveState)" = active ]; }
active_with_new_pid() { active && [ "$(show hearthpanel MainPID)" != "$1" ]; }
restarted() { [ "$(show hearthpanel NRestarts)" -ge 1 ]; }
panel() { scratch_run curl -s --max-time 5 -u admin:s3cret "$@"; }
# The lines the journal holds for the panel at the given priority or more urgent, as written.
journal() { scratch_run journalctl --quiet --no-pager -u hearthpanel.service -p "$1" -o cat; }
refusal_logged() { grep -q '"msg":"Refused credentials"' <<<"$(journal warning)"; }

scratch_boot "$work"
scratch_run rm -f /usr/sbin/policy-rc.d
scratch_run sh -c 'dpkg -i /*.deb >/tmp/install.log 2>&1' || { scratch_run cat /tmp/install.log; exit 1; }
scratch_run sh -c 'printf "%s\n" LOG_LEVEL=info BASIC_AUTH_USER=admin BASIC_AUTH_PASS=s3cret >>/etc/hearthpanel/hearthpanel.env'

# Started, the panel answers at once: systemd waited for it to listen.
scratch_run systemctl start hearthpanel.service tidewatch.service || fail "the start failed"
[ "$(panel -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/minecraft-status)" = 200 ] || fail "the panel did not answer right after its start"
[ "$(scratch_run curl -s --max-time 5 http://127.0.0.1:5003/)" = "{}" ] || fail "tidewatch did not answer right after its start"

# A wrong password is a warning in the journal; the lifecycle lines are not. The unit believes
# a proxy on this host (the TLS front), so the line names the browser it names.
scratch_run curl -s -o /dev/null -u admin:wrong -H 'X-Forwarded-For: 203.0.113.9' http://127.0.0.1:8080/minecraft-status
await "the refusal in journalctl -p warning" refusal_logged
warnings=$(journal warning)
grep -q '^{"level":"warn",.*"client":"203.0.113.9"}$' <<<"$warnings" || fail "the warning's line is not its JSON naming the browser: $warnings"
if grep -q 'Starting service' <<<"$warnings"; then fail "an info line is filed as a warning"; fi
grep -q '^{"level":"info",.*"msg":"Starting service"}$' <<<"$(journal info)" || fail "no info line in the journal as written"

# A port held by another program: the start fails at once and is tried again until it is free.
# The holder is a service of the machine's own, so nothing outside it runs inside at the end.
scratch_run systemctl stop hearthpanel.service
scratch_run systemd-run --quiet --unit=port-holder python3 -c '
import socket, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8080))
s.listen()
open("/tmp/held", "w").close()
time.sleep(3600)
'
await "the port held" scratch_run test -e /tmp/held
if scratch_run timeout 60 systemctl start hearthpanel.service 2>/dev/null; then
  fail "a start whose port is taken succeeded"
elif [ $? = 124 ]; then
  fail "a start whose port is taken did not end"
fi
await "a second try" restarted
errors=$(journal err)
grep -q '"msg":"Error while running service","error":"listen tcp :8080: bind: address already in use"' <<<"$errors" ||
  fail "no error line for the taken port: $errors"
# With the debug symbols installed, every frame of the program names its function and source.
trace=$(grep -m1 '"msg":"Error while running service"' <<<"$errors" | python3 -c 'import json, sys; print(json.load(sys.stdin)["stacktrace"])')
if grep -q '/usr/bin/hearthpanel:0$' <<<"$trace"; then fail "frames without their function: $trace"; fi
grep -qE '^	[^ ]+\.(cpp|h|hpp):[1-9][0-9]*$' <<<"$trace" || fail "no frame names its source: $trace"
scratch_run systemctl stop port-holder.service
await "active once the port is free" active

# A reload starts the program again, with the settings file as it is now.
scratch_run sed -i 's/^LOG_LEVEL=info$/LOG_LEVEL=warn/' /etc/hearthpanel/hearthpanel.env
pid=$(show hearthpanel MainPID)
scratch_run systemctl reload hearthpanel.service || fail "the reload failed"
await "running again after the reload" active_with_new_pid "$pid"
[ "$(panel http://127.0.0.1:8080/logger)" = '{"level":"warn"}' ] || fail "the reload did not read the settings file"

# So does a SIGHUP from anyone else: systemd does not leave the panel stopped.
pid=$(show hearthpanel MainPID)
scratch_run systemctl kill --signal=SIGHUP --kill-whom=main hearthpanel.service
await "running again after a SIGHUP" active_with_new_pid "$pid"

# A stop is still the graceful one, a success for systemd.
scratch_run systemctl stop hearthpanel.service
[ "$(show hearthpanel Result)" = success ] || fail "the stop ended in $(show hearthpanel Result)"

if [ "$failures" -gt 0 ]; then
  scratch_run journalctl --no-pager -u hearthpanel.service -u tidewatch.service | tail -n 40
  exit 1
fi
echo "systemd_test: readiness, retried starts, reload, SIGHUP, journal priorities and named frames behave"
