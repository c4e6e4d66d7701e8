#!/usr/bin/env bash
# Sets up the machine, builds with warnings as errors and runs every test;
# builds the client and kvt without the ZooKeeper store and runs their tests;
# then builds again under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the native tests there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

# The presets (CMakePresets.json) say what each build is.
cmake --preset ci
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

# Without the ZooKeeper store: the client's and kvt's tests.
cmake --preset noz
cmake --build --preset noz -j "$jobs"
ctest --preset noz -j "$jobs"

cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"  # with the preset's ASAN_OPTIONS and UBSAN_OPTIONS

# The fuzzers (clang, libFuzzer), each for a bounded time from its seeds.
bash scripts/fuzz.sh 20
