#!/usr/bin/env bash
# The administrator runner against the real pkexec and polkitd. As root it
# makes a private mount and PID namespace with its own system bus and polkit
# rules (tmpfs over /run and /etc/polkit-1/rules.d), so the machine's
# bus and policy are never touched; the runner itself runs as "nobody".
set -euo pipefail
probe="${1:?elevated_probe}"
[ "$(id -u)" = 0 ] || { echo "FAIL: needs root to make a private polkit"; exit 1; }
for need in /usr/bin/pkexec /usr/lib/polkit-1/polkitd /etc/polkit-1/rules.d; do
  [ -e "$need" ] || { echo "FAIL: $need missing (scripts/setup installs pkexec and polkitd)"; exit 1; }
done
if [ "${PONTIS_IN_POLKIT_NS:-}" != 1 ]; then
  exec env PONTIS_IN_POLKIT_NS=1 unshare --mount --pid --fork --mount-proc --propagation private "$0" "$@"
fi

work="$(mktemp -d /tmp/pontis-polkit-XXXXXX)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$probe" "$work/probe"
chmod 755 "$work/probe"
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/dbus
mount -t tmpfs -o mode=0755 tmpfs /etc/polkit-1/rules.d
# The test account may run anything as root, except a command that asks to be refused.
cat >/etc/polkit-1/rules.d/00-pontis-test.rules <<'RULES'
polkit.addRule(function(action, subject) {
  if (action.id != "org.freedesktop.policykit.exec" || subject.user != "nobody") return polkit.Result.NOT_HANDLED;
  return action.lookup("command_line").indexOf("pontis-refuse-me") >= 0 ? polkit.Result.NO : polkit.Result.YES;
});
RULES
dbus-daemon --system --fork
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
for _ in $(seq 100); do
  busctl --system status org.freedesktop.PolicyKit1 >/dev/null 2>&1 && break
  sleep 0.1
done
busctl --system status org.freedesktop.PolicyKit1 >/dev/null 2>&1 || { echo "FAIL: polkitd did not start"; cat "$work/polkitd.log"; exit 1; }

probe() {
  runuser -u nobody -- env -i PATH=/usr/bin:/bin DISPLAY=:99 PONTIS_TEST_SECRET_VALUE=do-not-pass "$work/probe" "$@"
}
failed=0
expect() {
  local what="$1" got="$2" want="$3"
  if grep -qxF -- "$want" <<<"$got"; then
    echo "ok: $what: $want"
  else
    echo "FAIL: $what: wanted the line '$want' in:"; echo "$got"; failed=1
  fi
}

out="$(probe 'id -u')"
expect "approved" "$out" "stdout=0"
expect "approved" "$out" "declined=false"
expect "approved" "$out" "exit=0"

out="$(probe 'echo "${PONTIS_TEST_SECRET_VALUE:-clean}"; id -un')"
expect "clean environment" "$out" "stdout=clean"

out="$(probe 'id -u # pontis-refuse-me')"
expect "refused by the policy" "$out" "declined=true"
expect "refused by the policy" "$out" "stdout="

out="$(probe 'exit 7')"
expect "the command's own exit code" "$out" "exit=7"
expect "the command's own exit code" "$out" "declined=false"

# A root command is out of the person's reach: the root-side timer ends it,
# background children included.
out="$(probe 'sleep 30 & sleep 31' 2)"
expect "over the limit" "$out" "err=signal: killed"
expect "over the limit" "$out" "exit=-1"
sleep 0.5
if pgrep -u root -f "sleep 3[01]" >/dev/null; then
  echo "FAIL: the command outlived its limit:"; pgrep -a -u root -f "sleep 3[01]"; failed=1
else
  echo "ok: over the limit: nothing of the command is left"
fi

# Without a display to show the prompt on, the runner is not offered.
out="$(runuser -u nobody -- env -i PATH=/usr/bin:/bin "$work/probe" 'id -u')"
expect "no display" "$out" "offered=false"

exit "$failed"
