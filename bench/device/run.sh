#!/usr/bin/env bash
# Milliseconds for one unattended-password verification (PBKDF2-HMAC-SHA-256, 200000 iterations).
set -euo pipefail
bin="${BENCH_BUILD:?}/bench/device/device_password_bench"
[ -x "$bin" ] || { echo "device: $bin not built"; exit 1; }
"$bin" --benchmark_min_time=2 "$@"
