#!/usr/bin/env bash
# The steps of package_install_test.sh under a real systemd, run as root inside its scratch
# machine: what runs after install, set-up, reinstall, remove, install again and purge. A unit
# the operator enabled runs again after each of them but the purge; nothing runs before the
# operator has set the panel up.
#   package_systemd_steps.sh <deb>
set -euo pipefail
deb=$1
failures=0
fail() { echo "package_install_test: under systemd, $step: $*"; failures=$((failures + 1)); }
run() { "$@" >/tmp/step.log 2>&1 || { cat /tmp/step.log; echo "package_install_test: under systemd, $step: $* failed"; exit 1; }; }

state() { systemctl show --property=ActiveState --value "$1.service"; }
main_pid() { systemctl show --property=MainPID --value hearthpanel.service; }
# expect_state UNIT STATE: the unit reaches the state within a minute.
expect_state() {
  local got
  for _ in $(seq 600); do
    got=$(state "$1")
    [ "$got" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 is $got, not $2"
}
answers() { curl -s -o /dev/null -w '%{http_code}' -u admin:s3cret http://127.0.0.1:8080/minecraft-status; }

# A machine that carries the package starts the view without it; one made from a container
# image may forbid maintainer scripts to start anything (policy-rc.d), which a server does not.
dpkg -P hearthpanel-dbgsym hearthpanel >/dev/null 2>&1 || true
rm -f /usr/sbin/policy-rc.d

step="install"
run dpkg -i "$deb"
expect_state hearthpanel inactive
expect_state tidewatch inactive

step="operator's set-up"
printf '%s\n' BASIC_AUTH_USER=admin BASIC_AUTH_PASS=s3cret >>/etc/hearthpanel/hearthpanel.env
run systemctl enable --now hearthpanel.service
expect_state hearthpanel active
[ "$(answers)" = 200 ] || fail "the panel does not answer once started"

step="reinstall"
before=$(main_pid)
run dpkg -i "$deb"
expect_state hearthpanel active
[ "$(main_pid)" != "$before" ] || fail "the panel runs the old program still"
expect_state tidewatch inactive

step="remove"
run dpkg -r hearthpanel
expect_state hearthpanel inactive

step="install after remove"
run dpkg -i "$deb"
expect_state hearthpanel active
[ "$(answers)" = 200 ] || fail "the panel does not answer"
expect_state tidewatch inactive

step="purge"
run dpkg -P hearthpanel
expect_state hearthpanel inactive
[ ! -e /etc/systemd/system/multi-user.target.wants/hearthpanel.service ] || fail "the unit is still enabled"

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "package_install_test: under systemd, what the operator enabled runs after install, reinstall and install after remove"
