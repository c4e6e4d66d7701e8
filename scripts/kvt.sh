#!/usr/bin/env bash
# Sets up the machine, builds when stale and runs kvt (the native command) with its arguments on
# the default store (or the one --registry or KVT_REGISTRY names):
#   scripts/kvt.sh set SYSTEM.demo.name blue
#   scripts/kvt.sh tree --values --owners SYSTEM
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh" >&2
build="$top/build/run"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKVT_BENCH=OFF \
    >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kvt-command >/dev/null
exec "$build/kvt" "$@"
