#!/usr/bin/env bash
# A long session's feature tasks: threads, resident and virtual size while a
# feature spawns many short tasks (see feature_tasks_bench.cpp).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${BENCH_BUILD:-$here/../../build-bench}/bench/feature/feature_tasks_bench"
[ -x "$bin" ] || { echo "feature: $bin not built"; exit 1; }
exec "$bin" "${FEATURE_BENCH_TASKS:-10000}"
