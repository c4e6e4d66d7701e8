#!/usr/bin/env bash
# Sets up the machine, builds with warnings as errors and runs every test;
# then builds again under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the native tests there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVT_WERROR=ON
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKVT_WERROR=ON -DKVT_SANITIZE=ON \
  -DKVT_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# The fuzzers (clang, libFuzzer), each for a bounded time from its seeds.
bash scripts/fuzz.sh 20
