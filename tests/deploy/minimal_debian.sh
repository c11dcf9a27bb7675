#!/usr/bin/env bash
# The README's first steps on a minimal Debian 12, as a new user meets them: debootstraps a
# minbase system into a folder, installs there what the README says to install first, clones
# this repository's HEAD into it and runs `make run` (until the panel answers) and `make test`,
# as root in a chroot with /proc, /sys and /dev mounted. It downloads a whole system and every
# package the project uses, so it is run by hand, not by ctest:
#   sudo tests/deploy/minimal_debian.sh [DIR]
# DIR (default: a new folder below /var/tmp) keeps the system and the logs, make-run.log and
# make-test.log, unless KEEP=0. MIRROR names the Debian mirror when debootstrap's own will not
# do. What this machine's network asks of its clients passes through: its proxy settings, and the
# certificate authorities Node.js is told to trust besides its own (NODE_EXTRA_CA_CERTS), for a
# network that inspects TLS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "minimal_debian: debootstrap and chroot need root" >&2
  exit 1
fi
command -v debootstrap >/dev/null || { echo "minimal_debian: debootstrap is missing: scripts/install-deps" >&2; exit 1; }
dir=$(realpath -m "${1:-$(mktemp -d /var/tmp/hearthpanel-minimal.XXXXXX)}")
mkdir -p "$dir"

mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  if [ "${KEEP:-1}" = 0 ]; then rm -rf --one-file-system "$dir"; fi
}
trap cleanup EXIT
mount_in() { mount "$@" && mounts+=("${*: -1}"); }

if [ ! -x "$dir/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase bookworm "$dir" ${MIRROR:+"$MIRROR"} >"$dir.debootstrap.log" 2>&1 ||
    { tail -n 20 "$dir.debootstrap.log"; exit 1; }
fi
cp /etc/resolv.conf "$dir/etc/resolv.conf"
# The system's root is a mount point, as on a machine of its own: the tests make private mount
# namespaces of it.
mount_in --bind "$dir" "$dir"
mount_in -t proc proc "$dir/proc"
mount_in --rbind /sys "$dir/sys"
mount_in --make-rslave "$dir/sys"
mount_in --rbind /dev "$dir/dev"
mount_in --make-rslave "$dir/dev"
mount_in -t tmpfs tmpfs "$dir/run"
mount_in -t tmpfs tmpfs "$dir/tmp"
git -C "$repo" bundle create "$dir/root/hearthpanel.bundle" HEAD >/dev/null 2>&1

extra_ca=()
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
  cp "$NODE_EXTRA_CA_CERTS" "$dir/root/extra-ca.crt"
  extra_ca=(NODE_EXTRA_CA_CERTS=/root/extra-ca.crt)
fi
in_chroot() {
  chroot "$dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"} "${extra_ca[@]}" "$@"
}

echo "minimal_debian: in $dir"
# What a new user sees first, and what the README says to install before anything else.
in_chroot sh -c 'command -v make' >/dev/null && echo "minimal_debian: make is there already" ||
  echo "minimal_debian: no make, as on any minimal Debian"
in_chroot sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends make git' \
  >"$dir/install-first.log" 2>&1 || { tail -n 20 "$dir/install-first.log"; exit 1; }
in_chroot sh -c 'rm -rf /root/hearthpanel && git -c advice.detachedHead=false clone -q /root/hearthpanel.bundle /root/hearthpanel'

# make run: installs what is missing, builds and starts the panel; it answers, then it is stopped.
in_chroot sh -c 'cd /root/hearthpanel && exec make run' >"$dir/make-run.log" 2>&1 &
run=$!
answered=no
for _ in $(seq 7200); do
  if in_chroot bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null; then answered=yes; break; fi
  kill -0 "$run" 2>/dev/null || break
  sleep 1
done 2>/dev/null
if [ "$answered" = yes ]; then
  status=$(in_chroot sh -c 'curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1:8080/ui/' || true)
  echo "minimal_debian: make run: the panel answers on port 8080 (GET /ui/: $status)"
  # The panel is make's child ($run is make itself, which chroot, env and sh became).
  pkill -TERM -P "$run" 2>/dev/null || true
fi
wait "$run" || true
[ "$answered" = yes ] || { tail -n 30 "$dir/make-run.log"; echo "minimal_debian: make run: the panel never answered"; exit 1; }

# make test, as a new user runs it next.
if in_chroot sh -c 'cd /root/hearthpanel && exec make test' >"$dir/make-test.log" 2>&1; then
  echo "minimal_debian: make test passed ($(grep -m1 'tests passed' "$dir/make-test.log"))"
else
  tail -n 40 "$dir/make-test.log"
  echo "minimal_debian: make test failed; the whole log is $dir/make-test.log"
  exit 1
fi
