#!/usr/bin/env bash
# Capture pipeline against ffmpeg on a private 1920×1080 Xvfb.
set -euo pipefail
bin="$BENCH_BUILD/bench/platform/platform_capture_bench"
[ -x "$bin" ] || { echo "missing $bin (build with PONTIS_BENCH=ON)"; exit 1; }
n=150
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1920x1080x24 -noreset -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  xdpyinfo -display ":$n" >/dev/null 2>&1 && break
  sleep 0.1
done
"$bin" --display ":$n" "$@"
