#!/usr/bin/env bash
# The service end to end on loopback: see connect_bench.js.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for f in "$BENCH_BUILD/pontis-remote" "$BENCH_BUILD/tests/integration/x_fixture"; do
  [ -x "$f" ] || { echo "missing $f (build the bench tree first)"; exit 1; }
done
exec node "$here/connect_bench.js" "$@"
