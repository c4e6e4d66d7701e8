#!/usr/bin/env bash
# Builds and runs the load benchmark in Release: scripts/load.sh [SECONDS [READ_PERCENT]]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
(cd "$top" && cmake --preset bench >/dev/null && cmake --build --preset load -j "$(nproc)" >/dev/null)
"$top/build/bench/bench/load_bench" "${1:-3}" "${2:-90}"
