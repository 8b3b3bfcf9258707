#!/usr/bin/env bash
# Classification and secret lookup per command (median of 9 repetitions, µs),
# then 2,000 requests through one runner with threads and RSS along the way.
set -euo pipefail
dir="${BENCH_BUILD:?}/bench/exec"
for bin in exec_classify_bench exec_runner_flatness; do
  [ -x "$dir/$bin" ] || { echo "exec: $dir/$bin not built"; exit 1; }
done
"$dir/exec_classify_bench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true "$@"
"$dir/exec_runner_flatness" 2000
