#!/usr/bin/env bash
# The steps of package_install_test.sh, run as root inside its throwaway view of the machine,
# where no systemd runs: install, the operator's changes, reinstall, the abort paths, remove,
# install again, purge. After each, what an operator relies on: the system users, the root-only
# settings files kept until purge, the operator's enablement kept until purge, and nothing left
# behind.
#   package_install_steps.sh <deb>
set -euo pipefail
deb=$1
failures=0
fail() { echo "package_install_test: $step: $*"; failures=$((failures + 1)); }
run() { "$@" >/tmp/step.log 2>&1 || { cat /tmp/step.log; echo "package_install_test: $step: $* failed"; exit 1; }; }

wants=/etc/systemd/system/multi-user.target.wants
panel_settings=/etc/hearthpanel/hearthpanel.env
operator_line="BASIC_AUTH_PASS='set by the operator'"

users_exist() {
  for name in hearthpanel tidewatch; do
    getent passwd "$name" >/dev/null || fail "no user $name"
  done
}
settings_kept() {
  for name in hearthpanel tidewatch; do
    file=/etc/$name/$name.env
    [ "$(stat -c '%a %U %G' "$file" 2>&1)" = "600 root root" ] || fail "$file is not root's with mode 600"
  done
  grep -qxF "$operator_line" "$panel_settings" || fail "the operator's line left $panel_settings"
}
panel_enabled() {
  [ -L "$wants/hearthpanel.service" ] || fail "hearthpanel.service is no longer enabled"
}

# A machine that carries the package starts the view without it.
dpkg -P hearthpanel >/dev/null 2>&1 || true

step="install"
run dpkg -i "$deb"
users_exist
for name in hearthpanel tidewatch; do
  [ "$(getent passwd "$name" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "$name can log in"
  cmp -s "/etc/$name/$name.env" "/usr/share/hearthpanel/examples/$name.env" || fail "$name.env is not the example"
  [ ! -e "$wants/$name.service" ] || fail "$name.service was enabled before the operator set it up"
done
rotation=/etc/logrotate.d/hearthpanel
cmp -s "$rotation" /usr/share/hearthpanel/examples/logrotate/hearthpanel || fail "$rotation is not the example"
panel_uid=$(id -u hearthpanel)

step="operator's set-up"
echo "$operator_line" >>"$panel_settings"
run systemctl enable hearthpanel.service
panel_enabled

step="reinstall"
run dpkg -i "$deb"
settings_kept
panel_enabled

# dpkg runs these when a removal or an upgrade fails half-way; the package must be as before.
for args in "abort-remove" "abort-upgrade 0.1.0" "abort-deconfigure"; do
  step="postinst $args"
  # shellcheck disable=SC2086 # the words are the arguments
  run /var/lib/dpkg/info/hearthpanel.postinst $args
  settings_kept
  panel_enabled
done

step="remove"
run dpkg -r hearthpanel
[ ! -e /usr/bin/hearthpanel ] || fail "/usr/bin/hearthpanel is still there"
[ -e "$rotation" ] || fail "$rotation went with a remove"
users_exist
settings_kept
panel_enabled

step="install after remove"
run dpkg -i "$deb"
settings_kept
panel_enabled

step="purge"
mkdir -p /var/log/hearthpanel && echo '{}' >/var/log/hearthpanel/activity.log  # as the running panel leaves it
run dpkg -P hearthpanel
for name in hearthpanel tidewatch; do
  [ ! -e "/etc/$name" ] || fail "/etc/$name is still there"
done
[ ! -e "$rotation" ] || fail "$rotation is still there"
[ ! -e /var/log/hearthpanel ] || fail "/var/log/hearthpanel is still there"
# Kept, so that a file or an ACL naming the user never passes to another one.
users_exist
[ "$(id -u hearthpanel 2>/dev/null)" = "$panel_uid" ] || fail "hearthpanel's uid changed"
left=$(find /etc/systemd /var/lib/systemd \( -name '*hearthpanel*' -o -name '*tidewatch*' \) 2>/dev/null || true)
[ -z "$left" ] || fail "left behind: $left"
status=$(dpkg-query -W -f='${db:Status-Status}' hearthpanel 2>/dev/null || echo not-installed)
[ "$status" = not-installed ] || fail "dpkg still knows the package: $status"

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "package_install_test: install, reinstall, abort paths, remove and purge behave"
