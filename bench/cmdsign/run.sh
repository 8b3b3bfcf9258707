#!/usr/bin/env bash
# Envelope verification per second (signing base, signature, freshness) for
# Ed25519 and ES256, on one core.
set -euo pipefail
bin="${BENCH_BUILD:?}/bench/cmdsign/cmdsign_verify_bench"
[ -x "$bin" ] || { echo "cmdsign: $bin not built"; exit 1; }
"$bin" --benchmark_min_time=2 --benchmark_counters_tabular=true "$@"
