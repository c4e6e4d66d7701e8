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
  # kvt alone, no JDK needed: the run preset (CMakePresets.json), a release build
  # without Java, tests or benchmarks, kvt standing alone (no library of its own
  # to load). In a subshell: kvt runs in the caller's directory.
  (cd "$top" && cmake --preset run >/dev/null && cmake --build --preset run -j "$(nproc)" >/dev/null)
  touch "$kvt"  # built and checked now, though make found nothing to do
fi
exec "$kvt" "$@"
