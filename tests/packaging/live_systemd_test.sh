#!/usr/bin/env bash
# The .deb under a live systemd and logind, without touching this machine:
# systemd boots as process 1 of a container (systemd-nspawn) whose root is a
# copy-on-write overlay of this machine's root kept in memory, with its own
# PID, mount, network (loopback only), IPC and UTS namespaces and its own
# tmpfs on /tmp, /var/tmp and /run, mounted before its systemd starts. The
# overlay lives in a mount namespace of this script's own, and the container
# in cgroups of its own, all removed on every way out. Inside,
# live/inside.test.js installs the package and drives it end to end.
set -euo pipefail
BUILD=${1:?build directory}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BOOT_TIMEOUT=90
RUN_TIMEOUT=300

missing() {
  if [ "${PONTIS_ALLOW_SKIP:-}" = 1 ]; then echo "skipped: missing prerequisite: $1"; exit 77; fi
  echo "missing prerequisite: $1 (PONTIS_ALLOW_SKIP=1 skips instead)"; exit 1
}
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || missing "root"
command -v systemd-nspawn >/dev/null || missing "systemd-nspawn (package systemd-container)"
command -v unshare >/dev/null && command -v nsenter >/dev/null || missing "unshare and nsenter (package util-linux)"
[ -x /lib/systemd/systemd ] || missing "systemd (package systemd)"
[ -x /usr/lib/systemd/systemd-logind ] || [ -x /lib/systemd/systemd-logind ] || missing "systemd-logind (package systemd)"
command -v dbus-daemon >/dev/null || missing "dbus-daemon (package dbus)"
/usr/bin/python3 -c 'import dbus' 2>/dev/null || missing "python3-dbus"
for p in Xvfb xauth xsetroot ffmpeg node runuser busctl; do command -v "$p" >/dev/null || missing "$p"; done
grep -qw overlay /proc/filesystems || missing "overlayfs in the kernel"
[ -e "$SRC/devservice/node_modules/socket.io-client" ] || missing "devservice/node_modules (scripts/setup)"

work=$(mktemp -d /var/tmp/pontis-live.XXXXXX)
# Guards of this machine: an old file in its /tmp (what a boot's tmpfiles
# cleaning would remove first) and the files the container changes in its copy.
sentinel=$(mktemp /tmp/pontis-live-sentinel.XXXXXX)
touch -d "-60 days" "$sentinel"
guarded=(/etc/passwd /etc/group /etc/shadow /usr/local/bin/zenity /usr/local/bin/pontis-live-suid-id /usr/local/bin/pontis-live-suid-touch /etc/pontis-live-pontislive1 /usr/sbin/policy-rc.d)
fingerprint() { for f in "${guarded[@]}"; do if [ -e "$f" ]; then echo "$f $(stat -c %F "$f") $(sha256sum "$f" 2>/dev/null | cut -c1-64)"; else echo "$f absent"; fi; done; }
machine_before=$(fingerprint)
name=pontis-live-$$
nspawn_pid=""
leader=""
cgroups=()
# The container's cgroups: under ones of our own in each hierarchy systemd uses
# (cgroup2, and the named v1 "systemd" one on a hybrid machine).
while read -r _ mnt type opts _; do
  if [ "$type" = cgroup2 ] || { [ "$type" = cgroup ] && [[ ",$opts," == *",name=systemd,"* ]]; }; then
    cgroups+=("$mnt/$name")
  fi
done < /proc/self/mounts
[ ${#cgroups[@]} -gt 0 ] || missing "a cgroup2 or name=systemd cgroup hierarchy"

cleanup() {
  local rc=$?
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # The first TERM asks the container to power off; KILL ends its whole PID namespace.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
  fi
  # Should the container's init outlive nspawn, killing it ends everything in its namespace.
  if [ -n "$leader" ] && grep -qP '^NSpid:\t\d+\t1$' "/proc/$leader/status" 2>/dev/null; then
    kill -KILL "$leader" 2>/dev/null || true
    for _ in $(seq 50); do [ -e "/proc/$leader" ] || break; sleep 0.2; done
  fi
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] || continue
    for _ in $(seq 25); do
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$cg" ] || break
      sleep 0.2
    done
    [ ! -d "$cg" ] || { echo "left behind: cgroup $cg"; rc=1; }
  done
  if [ ! -e "$sentinel" ]; then echo "this machine's /tmp was cleaned"; rc=1; fi
  rm -f "$sentinel"
  if [ "$(fingerprint)" != "$machine_before" ]; then echo "this machine changed:"; diff <(echo "$machine_before") <(fingerprint) || true; rc=1; fi
  # The overlay and tmpfs were mounted only in the namespace that just ended.
  if grep -qF "$work" /proc/self/mountinfo; then
    echo "left behind: a mount under $work"; rc=1
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$work/deb" "$work/mnt"
(cd "$BUILD" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/deb/pontis-remote_*.deb)
for cg in "${cgroups[@]}"; do mkdir "$cg"; done

# The container's root: this machine's root file system (without the mounts
# on top of it) under an overlay whose upper layer is in memory; whatever the
# container writes is gone with it. systemd, dpkg and logind see an ordinary
# Debian system.
boot() {
  for cg in "${cgroups[@]}"; do echo "$BASHPID" > "$cg/cgroup.procs"; done
  mount -t tmpfs -o mode=0755 "$name" "$work/mnt"
  mkdir "$work/mnt/root"
  mount --bind / "$work/mnt/root"
  # Units of this machine that have no business in the test are masked, and its
  # fstab is not mounted.
  exec systemd-nspawn --quiet --directory="$work/mnt/root" --volatile=overlay --machine="$name" \
    --register=no --keep-unit --private-network --tmpfs=/var/tmp \
    --bind-ro="$SRC:/pontis-src" --bind-ro="$work/deb:/pontis-deb" --console=read-only --boot -- fstab=no \
    systemd.mask=postgresql.service systemd.mask=postgresql@15-main.service systemd.mask=console-getty.service \
    systemd.mask=apt-daily.timer systemd.mask=apt-daily-upgrade.timer systemd.mask=man-db.timer \
    systemd.mask=e2scrub_all.timer systemd.mask=dpkg-db-backup.timer systemd.mask=systemd-timesyncd.service
}
export -f boot
export work name SRC
export CGROUPS="${cgroups[*]}"
started=$(date +%s%N)
# Killed outright, this script takes nspawn with it (its parent-death signal).
setpriv --pdeathsig KILL -- unshare --mount --propagation private -- bash -c 'cgroups=($CGROUPS); boot' \
  > "$work/console.log" 2>&1 &
nspawn_pid=$!

# Process 1 of the container: nspawn's child.
for _ in $(seq $((BOOT_TIMEOUT * 5))); do
  leader=$(pgrep -P "$nspawn_pid" | head -1 || true)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/console.log"; fail "the container did not start"; }
  leader=""
  sleep 0.2
done
[ -n "$leader" ] || { cat "$work/console.log"; fail "no systemd in the container"; }
# The container's init outlives a killed nspawn: a watchdog in a session of its
# own ends it then, and, when this script is gone too, removes what it left.
setsid bash -c '
  while kill -0 "$1" 2>/dev/null; do sleep 1; done
  if grep -qP "^NSpid:\t\d+\t1$" "/proc/$2/status" 2>/dev/null; then kill -KILL "$2"; fi
  sleep 2
  kill -0 "$3" 2>/dev/null && exit 0
  for cg in $CGROUPS; do [ ! -d "$cg" ] || find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null; done
  grep -qF "$work" /proc/self/mountinfo || rm -rf "$work"
  rm -f "$4"' watchdog "$nspawn_pid" "$leader" "$$" "$sentinel" < /dev/null > /dev/null 2>&1 &
inside() { nsenter --target "$leader" --all -- "$@"; }
# Until its manager listens, systemctl cannot connect at all.
state=""
deadline=$(( $(date +%s) + BOOT_TIMEOUT ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  state=$(timeout "$BOOT_TIMEOUT" nsenter --target "$leader" --all -- systemctl is-system-running --wait 2>&1 & wait $! || true)
  case "$state" in initializing | starting | *"Failed to connect"*) sleep 0.2 ;; *) break ;; esac
done
case "$state" in
  running) ;;
  # A unit of this machine's own that cannot start in a container; the test
  # needs only D-Bus and logind, and checks them itself.
  degraded) inside systemctl --failed --no-pager || true ;;
  *) inside systemctl --failed --no-pager || true; fail "the container's systemd is $state" ;;
esac
echo "booted in $(( ($(date +%s%N) - started) / 1000000 )) ms"

# The test runs as a unit of the container's systemd, in its cgroups.
# In the background, so that a signal to this script runs the cleanup at once.
inside systemd-run --quiet --wait --pipe --collect --unit=pontis-live-test \
  --setenv=PONTIS_SOURCE_DIR=/pontis-src --setenv="PONTIS_LIVE_DEB=/pontis-deb/$(basename "$deb")" \
  --property=RuntimeMaxSec="$RUN_TIMEOUT" \
  node --test --test-reporter=spec /pontis-src/tests/packaging/live/inside.test.js < /dev/null &
wait $! || { inside journalctl --no-pager -u pontis-remote.service | tail -50 || true; fail "the installed package under systemd"; }
echo "ok in $(( ($(date +%s%N) - started) / 1000000 )) ms"
