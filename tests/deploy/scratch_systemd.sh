# A real systemd as PID 1 over a copy-on-write view of this machine, for the tests that need
# the service manager itself: its own PID, mount, network (loopback only), cgroup, UTS and IPC
# namespaces, and a /sys, /dev, /run and cgroup tree of its own, so that nothing it mounts,
# remounts or kills reaches the machine or another test's. It boots basic.target only, so none
# of the machine's own services start in it. Needs root. Source this file, then:
#   scratch_boot WORK   boots it over WORK/upper (files put there first appear at its root)
#   scratch_run CMD...  runs a command inside, as root, with a plain environment; one that must go
#                       on meanwhile runs as a service of the machine's (systemd-run), never in the
#                       background out here: the power-off stops every process inside, and nsenter,
#                       seeing its command stopped, would stop itself for good
#   scratch_halt        powers it off and removes what it left: call it before WORK is removed

scratch_boot() {
  local work=$1 state
  mkdir -p "$work/upper" "$work/scratch" "$work/view"
  scratch_cgroup=/sys/fs/cgroup/unified/hearthpanel-test-$$-$RANDOM
  [ -d /sys/fs/cgroup/unified ] || scratch_cgroup=/sys/fs/cgroup/hearthpanel-test-$$-$RANDOM
  mkdir "$scratch_cgroup"
  (
    # Its cgroup namespace starts here, so the tree it manages is this folder.
    echo "$BASHPID" >"$scratch_cgroup/cgroup.procs"
    exec unshare --cgroup --mount --pid --fork --net --uts --ipc --propagation private --kill-child=SIGKILL \
      bash -euc '
        w=$1 v=$1/view
        mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/scratch" "$v"
        mount -t proc proc "$v/proc"
        mount -t sysfs -o ro sysfs "$v/sys"
        mount -t cgroup2 cgroup2 "$v/sys/fs/cgroup"
        mount -t tmpfs -o mode=0755 tmpfs "$v/dev"
        for node in null zero full random urandom tty; do
          touch "$v/dev/$node"
          mount --bind "/dev/$node" "$v/dev/$node"
        done
        mkdir "$v/dev/pts" "$v/dev/shm"
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$v/dev/pts"
        ln -s pts/ptmx "$v/dev/ptmx"
        for dir in dev/shm run tmp; do mount -t tmpfs tmpfs "$v/$dir"; done
        exec chroot "$v" /usr/bin/env -i container=hearthpanel-test /lib/systemd/systemd --system --unit=basic.target
      ' bash "$work"
  ) >"$work/boot.log" 2>&1 &
  scratch_unshare=$!
  scratch_pid=
  for _ in $(seq 600); do
    scratch_pid=$(pgrep -P "$scratch_unshare" -x systemd || true)
    if [ -n "$scratch_pid" ]; then
      state=$(scratch_run systemctl is-system-running 2>/dev/null || true)
      case "$state" in
        running) return 0 ;;
        # A unit of this machine's that cannot run in a container is no matter here.
        degraded) scratch_run systemctl --failed --no-pager --plain >&2; return 0 ;;
      esac
    fi
    kill -0 "$scratch_unshare" 2>/dev/null || break
    sleep 0.1
  done
  echo "scratch_systemd: systemd did not come up (state: ${state:-none})" >&2
  cat "$work/boot.log" >&2
  return 1
}

scratch_run() {
  nsenter --target "$scratch_pid" --all --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

scratch_halt() {
  [ -n "${scratch_unshare:-}" ] || return 0
  # SIGRTMIN+4 asks systemd to power off: its services stop as on a real machine. Each step
  # may find its work done already, which is no failure (callers run this under set -e).
  if [ -n "${scratch_pid:-}" ]; then kill -s SIGRTMIN+4 "$scratch_pid" 2>/dev/null || true; fi
  for _ in $(seq 300); do
    kill -0 "$scratch_unshare" 2>/dev/null || break
    sleep 0.1
  done
  # Whatever is left dies with its PID 1.
  kill -s KILL "$scratch_unshare" 2>/dev/null || true
  wait "$scratch_unshare" 2>/dev/null || true
  # A cgroup can be removed once the kernel has let go of its last process, soon after.
  for _ in $(seq 100); do
    find "$scratch_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ -d "$scratch_cgroup" ] || break
    sleep 0.1
  done
  scratch_unshare=
}
