#!/usr/bin/env bash
# Builds the fuzzers with clang (build/fuzz) and runs each for SECONDS
# (default 25) from its seed corpus in tests/fuzz/corpus/; fails on the first
# crash or model mismatch, whose input is left in build/fuzz/artifacts/.
#   scripts/fuzz.sh [SECONDS] [FUZZER...]
# Named fuzzers may include the manual ones (build/fuzz/fuzzers-manual.txt).
# New inputs go to build/fuzz/corpus/<name>/, kept between runs; to add the
# good ones to the seeds: <binary> -merge=1 tests/fuzz/corpus/<name> build/fuzz/corpus/<name>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
shift || true
jobs=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

mkdir -p build/fuzz/artifacts
status=0
while read -r name binary corpus flags; do
  [[ -n "$name" ]] || continue
  if (($# > 0)) && [[ " $* " != *" $name "* ]]; then continue; fi
  mkdir -p "build/fuzz/corpus/$name"
  echo "fuzz: $name for ${seconds}s"
  # shellcheck disable=SC2086
  if ! "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" $flags \
      "build/fuzz/corpus/$name" "$corpus" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED (build/fuzz/$name.log):"
    grep -E "mismatch|ERROR|SUMMARY|Test unit written" "build/fuzz/$name.log" | head -20
    status=1
  else
    grep -E "stat::number_of_executed_units|Done " "build/fuzz/$name.log" | tail -1
  fi
done < <(cat build/fuzz/fuzzers.txt; if (($# > 0)); then cat build/fuzz/fuzzers-manual.txt; fi)
exit $status
