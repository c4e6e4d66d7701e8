#!/usr/bin/env bash
# Durable writes of distinct keys from 1 and 16 Java threads of one JVM: the
# natives with group commit, the natives with KVT_GROUP_COMMIT=0, and
# sqlite-jdbc (a connection per thread), in interleaved rounds (each round
# runs the variants in a rotated order), one JVM per variant and round, on
# one store file. Prints every run (round, variant, threads, writes/s, p50,
# p99, p99.9 and max in µs, p90, the fewest and the most writes of one
# thread), then per variant the median rate and the
# medians of the latency columns over the rounds, and the median and
# quartiles of the rounds' ratios of grouped over off and over jdbc.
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
      echo "$r $(run "${variants[(r + v) % ${#variants[@]}]}" "$threads")"
    done
  done
done | tee "$work/runs"
# The median and quartiles of a column of numbers.
quartiles() { sort -g | awk '{ x[NR] = $1 } END {
  printf "%s (%s-%s)", x[int((NR + 1) / 2)], x[int((NR + 3) / 4)], x[int((3 * NR + 3) / 4)] }'; }
echo "medians (variant threads writes/s p50_us p99_us p999_us max_us p90_us fewest most):"
for threads in 1 16; do
  for v in "${variants[@]}"; do
    printf "%s %s" "$v" "$threads"
    for col in 4 5 6 7 8 9 10 11; do
      awk -v v="$v" -v t="$threads" -v c=$col '$2 == v && $3 == t { print $c }' "$work/runs" |
        sort -g | awk '{ x[NR] = $1 } END { printf " %s", x[int((NR + 1) / 2)] }'
    done
    echo
  done
  for peer in off jdbc; do
    printf "%s threads: grouped over %s, the rounds' median (quartiles): " "$threads" "$peer"
    awk -v p="$peer" -v t="$threads" '$3 == t && $2 == "grouped" { g[$1] = $4 }
      $3 == t && $2 == p { o[$1] = $4 } END { for (r in g) if (o[r] > 0) print g[r] / o[r] }' \
      "$work/runs" | quartiles
    echo
  done
done
