#!/usr/bin/env bash
# Classification and secret lookup per command (median of 9 repetitions, µs),
# then 2,000 requests through one runner, then 2,000 "exec.run" through one
# session (awaited one by one, then eight at a time), with threads and RSS
# along the way.
set -euo pipefail
dir="${BENCH_BUILD:?}/bench/exec"
for bin in exec_classify_bench exec_runner_flatness exec_session_flatness; do
  [ -x "$dir/$bin" ] || { echo "exec: $dir/$bin not built"; exit 1; }
done
"$dir/exec_classify_bench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true "$@"
"$dir/exec_runner_flatness" 2000
"$dir/exec_session_flatness" 2000
