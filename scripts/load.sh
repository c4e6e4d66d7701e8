#!/usr/bin/env bash
# Builds and runs the load benchmark in Release: scripts/load.sh [SECONDS [READ_PERCENT]]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$top" -B "$top/build/bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$top/build/bench" -j "$(nproc)" --target load_bench >/dev/null
"$top/build/bench/bench/load_bench" "${1:-3}" "${2:-90}"
