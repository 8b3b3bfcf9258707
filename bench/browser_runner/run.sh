#!/usr/bin/env bash
# "browser.run" to "browser.result" beside puppeteer-core, and 1,000 browser
# actions through one session, both driving Debian's Chromium. As root, as the
# unprivileged account nobody on a private Xvfb (the product never disables
# the browser's sandbox).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${BENCH_BUILD:?}/bench/browser_runner/browser_runner_bench"
[ -x "$bin" ] || { echo "browser_runner: $bin not built"; exit 1; }
modules="${PONTIS_PEER_NODE_MODULES:-$here/../../devservice/node_modules}"
[ -d "$modules/puppeteer-core" ] || { echo "browser_runner: puppeteer-core missing in $modules (scripts/setup)"; exit 1; }
if [ "$(id -u)" != 0 ]; then
  NODE_PATH="$modules" exec "$bin" "$here/runner_peer.js" "$@"
fi
work="$(mktemp -d /tmp/pontis-runner-bench-XXXXXX)"
chmod 711 "$work"
# Xvfb picks a free display itself (-displayfd) and reads the cookie at start,
# whatever display its entry names; the clients' entry is added once it is known.
cookie="$(head -c16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
xauth -q -f "$work/xauth" add :65000 MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
Xvfb -displayfd 3 -auth "$work/xauth" -nolisten tcp -noreset -screen 0 1280x900x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ "$(wc -l <"$work/display")" -ge 1 ] && break; sleep 0.05; done
n="$(head -n1 "$work/display")"
[ -n "$n" ] || { echo "browser_runner: Xvfb did not start"; exit 1; }
xauth -q -f "$work/xauth" add ":$n" MIT-MAGIC-COOKIE-1 "$cookie"
DISPLAY=":$n" XAUTHORITY="$work/xauth" xhost +si:localuser:nobody >/dev/null
install -d -o nobody -g nogroup -m 700 "$work/home" "$work/run"
cp "$bin" "$work/bench"
chmod 755 "$work/bench"
runuser -u nobody -- env -i PATH="$PATH" DISPLAY=":$n" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  NODE_PATH="$modules" "$work/bench" "$here/runner_peer.js" "$@"
