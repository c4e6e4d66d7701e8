#!/usr/bin/env bash
# The fault tests at length: hundreds of kills of each writer, power loss at
# every sync with many tearing seeds, and the I/O-error and allocation-
# failure sweeps, on the build of scripts/test.sh (build/ci), made if missing;
# then the ZooKeeper store under partitions for SECONDS of load with 8 client
# processes (0: not; needs root, see tests/partitions/partitions.sh).
#   scripts/faults.sh [KILLS (300)] [TEAR SEEDS (20)] [PARTITION SECONDS (600)]
set -euo pipefail
cd "$(dirname "$0")/.."

kills=${1:-300}
seeds=${2:-20}
partition_seconds=${3:-600}
if [[ ! -x build/ci/tests/faults/fault_crash_test ]]; then
  cmake --preset ci >/dev/null
fi
cmake --build --preset ci -j "$(nproc)" >/dev/null
faults=build/ci/tests/faults

echo "faults: $kills kills of each writer"
KVT_FAULT_KILLS=$kills KVT_FAULT_JVM_KILLS=$kills "$faults/fault_crash_test" | grep -E "kills|OK|FAILED"
for ((seed = 1; seed <= seeds; seed++)); do
  KVT_FAULT_SEED=$seed "$faults/fault_power_test" --gtest_brief=1 | grep -E "FAILED|PASSED"
done
"$faults/fault_io_test" --gtest_brief=1 | grep -E "FAILED|PASSED"
"$faults/fault_oom_test" --gtest_brief=1 | grep -E "FAILED|PASSED"

if ((partition_seconds > 0)); then
  echo "faults: partitions, $partition_seconds s of load"
  parts=build/ci/tests/partitions
  rc=0
  tests/partitions/partitions.sh --load "$parts/partition_load" --check "$parts/partition_check" \
    --seconds "$partition_seconds" --procs 8 --hold 4 --scopes 20 --seed "$RANDOM" || rc=$?
  ((rc == 0 || rc == 77)) || exit "$rc"
fi
