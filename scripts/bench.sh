#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: scripts/bench.sh [FILTER]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh" >&2
(cd "$top" && cmake --preset bench >/dev/null && cmake --build --preset bench -j "$(nproc)" >/dev/null)
for bench in registry_bench native_bench store_bench; do
  "$top/build/bench/bench/$bench" --benchmark_filter="${1:-.}" \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true | grep -E 'median'
done
