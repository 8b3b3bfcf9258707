#!/usr/bin/env bash
# The assistant loop's own time per step against the stand-in's scripted relay
# on the loopback (screenshot → request sent, answer → input handed over), and
# its memory over the run.
set -euo pipefail
bin="${BENCH_BUILD:?}/bench/ai/ai_loop_bench"
[ -x "$bin" ] || { echo "ai: $bin not built"; exit 1; }
"$bin" "${@:-1000}"
