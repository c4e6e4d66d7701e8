#!/usr/bin/env bash
# One thread's durable setKeyValue through the natives beside sqlite-jdbc's
# durable autocommit UPDATE of the same row of the same store file, in one
# JVM, in alternating blocks of writes (NativeBench pairs); RUNS JVMs one
# after another on one store. Prints each run's lines and the load average.
# usage: native_pair_bench.sh JAVA CLASS_PATH NATIVE_LIBRARY [RUNS (3)] [PAIRS (1500)] [BLOCK (10)]
set -euo pipefail
java=$1 class_path=$2 library=$3 runs=${4:-3} pairs=${5:-1500} block=${6:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KVT_REGISTRY="$work/registry.db"
for ((r = 1; r <= runs; r++)); do
  echo "run $r, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$java" -XX:-UsePerfData -Dkvt.native.library="$library" -cp "$class_path" \
    NativeBench pairs "$KVT_REGISTRY" SYSTEM.bench.pair.value "$pairs" "$block"
done
