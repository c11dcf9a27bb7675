#!/usr/bin/env bash
# Installs, reinstalls, removes and purges the Debian package with dpkg, as an operator would,
# in copy-on-write views of this machine (an overlay of / in a private mount namespace), so the
# machine itself is left as it was: first with no systemd running, as in an image build
# (package_install_steps.sh), then under a real systemd of its own (package_systemd_steps.sh).
#   package_install_test.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: package_install_test.sh <build-dir>}")
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "package_install_test: dpkg and mount namespaces need root; skipping"
  exit 77
fi

# shellcheck source=tests/deploy/scratch_systemd.sh
. "$here/scratch_systemd.sh"
work=$(mktemp -d)
# --one-file-system: should a mount outlive the namespace, nothing below it is deleted.
trap 'scratch_halt; rm -rf --one-file-system "$work"' EXIT
# At the lowest priority, so the build slows no test that runs beside it.
nice -n 19 "$here/../../scripts/package" "$build/package" >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
deb=$(tail -n 1 "$work/package.log")

mkdir -p "$work/upper" "$work/scratch" "$work/view"
# Files in the upper layer appear at the view's root.
cp "$deb" "$work/upper/hearthpanel.deb"
cp "$here/package_install_steps.sh" "$work/upper/package_install_steps.sh"
unshare --mount --propagation private bash -euc '
  view=$1/view
  mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/scratch" "$view"
  mount --rbind /dev "$view/dev"
  mount -t proc proc "$view/proc"
  # An empty /run: no service manager is running, whatever runs on the machine.
  mount -t tmpfs tmpfs "$view/run"
  chroot "$view" bash /package_install_steps.sh /hearthpanel.deb
' bash "$work"

mkdir -p "$work/systemd/upper"
cp "$deb" "$work/systemd/upper/hearthpanel.deb"
cp "$here/package_systemd_steps.sh" "$work/systemd/upper/package_systemd_steps.sh"
scratch_boot "$work/systemd"
scratch_run bash /package_systemd_steps.sh /hearthpanel.deb
