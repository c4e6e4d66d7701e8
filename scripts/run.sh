#!/usr/bin/env bash
# Sets up the machine, builds when stale, and runs the registry example on
# the embedded default store: scripts/run.sh [--demo] [KEY]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh" >&2
cmake -S "$top" -B "$top/build/run" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKVT_BENCH=OFF >/dev/null
cmake --build "$top/build/run" -j "$(nproc)" --target registry_tree >/dev/null
exec "$top/build/run/examples/registry_tree" "$@"
