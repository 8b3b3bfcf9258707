#!/bin/sh
# Runs a test with a polkit of its own: a private system bus and polkitd in
# private mount and PID namespaces (everything started there ends with the
# test), and a rule that lets the account nobody use pkexec without a prompt
# unless the command line holds DENY. Needs root; a missing piece fails.
set -e
if [ "$(id -u)" != 0 ]; then
  echo "polkit_namespace.sh: needs root to set up a private polkit" >&2
  exit 1
fi
for p in /usr/bin/pkexec /usr/lib/polkit-1/polkitd /usr/bin/dbus-daemon /usr/bin/dbus-send /usr/bin/unshare; do
  [ -x "$p" ] || { echo "polkit_namespace.sh: missing $p" >&2; exit 1; }
done
exec /usr/bin/unshare --mount --pid --fork --mount-proc --propagation private \
  sh -c '
set -e
rules=$(mktemp -d /tmp/pontis-polkit-rules.XXXXXX)
trap "rm -rf $rules" EXIT
cat > "$rules/49-pontis-test.rules" <<RULE
polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.policykit.exec" && subject.user == "nobody") {
    return action.lookup("command_line").indexOf("DENY") >= 0 ? polkit.Result.NO : polkit.Result.YES;
  }
});
RULE
chmod 755 "$rules"
mount -t tmpfs tmpfs /run/dbus
mount --bind "$rules" /etc/polkit-1/rules.d
dbus-daemon --system --fork
/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q "boolean true"; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "polkit_namespace.sh: polkitd did not start" >&2; exit 1; }
  sleep 0.1
done
sh "$0" "$@"
' "$(dirname "$0")/unprivileged.sh" "$@"
