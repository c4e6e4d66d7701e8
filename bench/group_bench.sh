#!/usr/bin/env bash
# Durable writes of distinct keys from 1 and 16 Java threads of one JVM: the
# natives with group commit, the natives with KVT_GROUP_COMMIT=0, and
# sqlite-jdbc (a connection per thread), in interleaved rounds (each round
# runs the variants in a rotated order), one JVM per variant and round, on
# one store file. Prints every run, then the medians of the rounds.
# usage: group_bench.sh JAVA CLASS_PATH NATIVE_LIBRARY [ROUNDS (5)] [MILLISECONDS (2000)]
set -euo pipefail
java=$1 class_path=$2 library=$3 rounds=${4:-5} millis=${5:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KVT_REGISTRY="$work/registry.db"
run() { # VARIANT THREADS
  local mode=natives env=()
  case $1 in
    off) env=(KVT_GROUP_COMMIT=0) ;;
    jdbc) mode=jdbc ;;
  esac
  env "${env[@]}" "$java" -XX:-UsePerfData -Dkvt.native.library="$library" -cp "$class_path" \
    GroupBench "$mode" "$KVT_REGISTRY" "$2" "$millis" | sed "s/^[a-z]*/$1/"
}
run grouped 16 >/dev/null # makes the store and its keys
variants=(grouped off jdbc)
for threads in 1 16; do
  for ((r = 0; r < rounds; r++)); do
    for ((v = 0; v < ${#variants[@]}; v++)); do
      run "${variants[(r + v) % ${#variants[@]}]}" "$threads"
    done
  done
done | tee "$work/runs"
echo "medians (variant threads writes/s p50_us p99_us):"
for threads in 1 16; do
  for v in "${variants[@]}"; do
    awk -v v="$v" -v t="$threads" '$1 == v && $2 == t' "$work/runs" | sort -k3 -n |
      awk '{ w[NR] = $3; p[NR] = $4; q[NR] = $5 } END {
             m = int((NR + 1) / 2); print $1, $2, w[m] }' | tr '\n' ' '
    for col in 4 5; do
      awk -v v="$v" -v t="$threads" '$1 == v && $2 == t' "$work/runs" | sort -k$col -n |
        awk -v c=$col '{ x[NR] = $c } END { printf "%s ", x[int((NR + 1) / 2)] }'
    done
    echo
  done
done
