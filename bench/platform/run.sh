#!/usr/bin/env bash
# Capture pipeline against ffmpeg on a private 1920×1080 Xvfb.
set -euo pipefail
bin="$BENCH_BUILD/bench/platform/platform_capture_bench"
[ -x "$bin" ] || { echo "missing $bin (build with PONTIS_BENCH=ON)"; exit 1; }
numfile="$(mktemp)"
# Xvfb picks a free display number and writes it once it accepts connections.
Xvfb -displayfd 1 -screen 0 1920x1080x24 -noreset -nolisten tcp >"$numfile" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true; rm -f "$numfile"' EXIT
for _ in $(seq 100); do
  [ -s "$numfile" ] && break
  sleep 0.1
done
[ -s "$numfile" ] || { echo "Xvfb did not start"; exit 1; }
"$bin" --display ":$(head -n1 "$numfile")" "$@"
