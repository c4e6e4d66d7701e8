#!/usr/bin/env bash
# Runs kvt (the native command) with its arguments on the default store (or
# the one --registry or KVT_REGISTRY names), building it first when it is
# missing or older than a source it is made from; only then are the packages
# that building needs installed when missing (scripts/deps.sh run):
#   scripts/kvt.sh set SYSTEM.demo.name blue
#   scripts/kvt.sh tree --values --owners SYSTEM
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/run"
kvt="$build/kvt"
# Stale when any file of the tree (outside build/ and .git/) is newer than
# kvt: a change that kvt is not made from costs one build that finds nothing
# to do.
if [ ! -x "$kvt" ] || [ ! -f "$build/CMakeCache.txt" ] ||
   [ -n "$(find "$top" \( -path "$top/build" -o -path "$top/.git" \) -prune -o -newer "$kvt" \
             -print -quit)" ]; then
  bash "$top/scripts/deps.sh" run >&2
  # kvt alone, no JDK needed: a release build without Java, tests or benchmarks, kvt
  # standing alone (no library of its own to load).
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKVT_BENCH=OFF \
    -DKVT_JAVA=OFF -DKVT_COMMAND_STANDALONE=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kvt-command >/dev/null
  touch "$kvt"  # built and checked now, though make found nothing to do
fi
exec "$kvt" "$@"
