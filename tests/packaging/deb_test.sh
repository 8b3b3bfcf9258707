#!/usr/bin/env bash
# The .deb on this machine for real: builds it with cpack from the build tree,
# installs it with dpkg -i, checks the unit with systemd-analyze verify and
# that the service is enabled, removes it (the binary goes, the identity in
# /var/lib/pontis-remote stays), then purges it to leave the machine as it was.
# Refuses to run where pontis-remote is installed or /var/lib/pontis-remote
# holds an identity: a real installation is never touched. Anything else there
# (tests that resolve the machine state directory make it) is put back as it was.
set -euo pipefail
BUILD=${1:?build directory}
UNIT=/usr/lib/systemd/system/pontis-remote.service
STATE=/var/lib/pontis-remote

missing() {
  if [ "${PONTIS_ALLOW_SKIP:-}" = 1 ]; then echo "skipped: missing prerequisite: $1"; exit 77; fi
  echo "missing prerequisite: $1 (PONTIS_ALLOW_SKIP=1 skips instead)"; exit 1
}
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || missing "root"
command -v systemd-analyze >/dev/null || missing "systemd-analyze (package systemd)"
if dpkg-query -W -f='${Status}' pontis-remote 2>/dev/null | grep -q "installed"; then missing "a machine without pontis-remote installed"; fi
out=$(mktemp -d)
before=""
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg --purge pontis-remote >/dev/null 2>&1 || true; fi
  if [ -n "$before" ] && [ ! -e "$STATE" ]; then cp -a "$before" "$STATE"; fi
  rm -rf "$out"
}
trap cleanup EXIT
if [ -e "$STATE" ]; then
  [ -d "$STATE" ] && [ ! -L "$STATE" ] || missing "a machine without $STATE"
  for f in device.yaml pontis-remote.device-token pontis-remote.token password.hash; do
    [ ! -e "$STATE/$f" ] || missing "a machine without an identity in $STATE"
  done
  before="$out/state-before"
  cp -a "$STATE" "$before"
fi

# dpkg waits for a lock another installer holds.
dpkg_() { for _ in $(seq 30); do dpkg "$@" && return 0; sleep 2; fuser /var/lib/dpkg/lock-frontend >/dev/null 2>&1 || return 1; done; return 1; }

(cd "$BUILD" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/pontis-remote_*.deb)

installed=1
dpkg_ -i "$deb" >/dev/null 2>&1 || fail "dpkg -i"
[ -x /usr/bin/pontis-remote ] || fail "no /usr/bin/pontis-remote"
[ -f "$UNIT" ] || fail "no unit file"
systemd-analyze verify "$UNIT" || fail "systemd-analyze verify"
[ -L /etc/systemd/system/multi-user.target.wants/pontis-remote.service ] || fail "the service was not enabled"
[ "$(stat -c '%a %U' "$STATE")" = "700 root" ] || fail "$STATE is $(stat -c '%a %U' "$STATE")"
said=$(/usr/bin/pontis-remote remote-worker 2>&1 || true)
[[ "$said" == *"--mq, --session and --ticket are required"* ]] || fail "the installed binary does not run: $said"

# The computer's identity survives a removal.
echo "machine_uuid: kept" > "$STATE/device.yaml"
dpkg_ -r pontis-remote >/dev/null || fail "dpkg -r"
[ ! -e /usr/bin/pontis-remote ] || fail "the binary stayed"
[ ! -e "$UNIT" ] || fail "the unit stayed"
[ "$(cat "$STATE/device.yaml")" = "machine_uuid: kept" ] || fail "the identity was lost"

dpkg_ --purge pontis-remote >/dev/null || fail "dpkg --purge"
installed=0
[ ! -e "$STATE" ] || fail "purge left $STATE"
[ ! -e /etc/systemd/system/multi-user.target.wants/pontis-remote.service ] || fail "purge left the enable link"
[ ! -e /etc/systemd/system/pontis-remote.service ] || fail "purge left a mask"
echo "ok"
