#!/bin/sh
# Runs a test as an unprivileged account (nobody) when started as root, so that
# the browser keeps its sandbox and what the agent runs, runs as that account.
if [ "$(id -u)" = 0 ]; then
  exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/env HOME=/tmp "$@"
fi
exec "$@"
