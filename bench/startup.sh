#!/usr/bin/env bash
# Start-up of `kvt get` beside the sqlite3 shell reading the same row of the
# same store file: hyperfine rounds, each one run of both programs (so the
# ratio of a round is measured under one load), the median of the rounds'
# ratios; the system calls of both under strace (failed opens while loading
# libraries, writes during the read); and scripts/kvt.sh over kvt itself when
# nothing needs building.
# usage: bench/startup.sh [BUILD_DIR] [ROUNDS] [OTHER_KVT]
#   BUILD_DIR  default build/bench (Release, no tests, so kvt stands alone; see
#              cmake/standalone.cmake)
#   OTHER_KVT  another kvt measured in the same rounds, e.g. a test build's,
#              linked against libprkvt.so.0
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$top/build/bench}
rounds=${2:-10}
other=${3:-}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kvt-command >/dev/null
kvt="$build/kvt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store="$work/registry.db"
key=SYSTEM.bench.group.value
"$kvt" --registry "$store" set "$key" "a value of some length"
get="$kvt --registry $store get $key"
# -readonly: the shell, like kvt's reading commands, leaves the store's -wal
# and -shm in place (a writable last connection removes them at its close,
# and every next opener would make them again).
select="sqlite3 -readonly $store \"SELECT value FROM kvt_keys WHERE path = CAST('$key' AS BLOB)\""
[ "$(eval "$get")" = "$(eval "$select")" ] || { echo "kvt and sqlite3 disagree"; exit 1; }

echo "kvt: $kvt ($(readelf -d "$kvt" | grep -c NEEDED) libraries needed)"
echo "hyperfine -N --warmup 5 --runs 40 '$get' '$select'   ($rounds rounds)"
ratios=()
others=()
for ((r = 1; r <= rounds; r++)); do
  commands=("$get" "$select")
  [ -z "$other" ] || commands+=("$other --registry $store get $key")
  hyperfine -N --warmup 5 --runs 40 --export-csv "$work/round.csv" "${commands[@]}" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err"; exit 1; }
  # Columns: command,mean,stddev,median,user,system,min,max (seconds).
  read -r kvt_ms sqlite_ms other_ms < <(awk -F, 'NR == 2 {k = $4} NR == 3 {s = $4} NR == 4 {o = $4}
    END {printf "%.2f %.2f %.2f\n", k * 1000, s * 1000, o * 1000}' "$work/round.csv")
  ratio=$(awk -v k="$kvt_ms" -v s="$sqlite_ms" 'BEGIN {printf "%.2f", k / s}')
  ratios+=("$ratio")
  line="round $r: kvt get median $kvt_ms ms, sqlite3 $sqlite_ms ms, ratio $ratio"
  if [ -n "$other" ]; then
    others+=("$(awk -v o="$other_ms" -v s="$sqlite_ms" 'BEGIN {printf "%.2f", o / s}')")
    line="$line; other kvt $other_ms ms, ratio ${others[-1]}"
  fi
  echo "$line"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
echo "kvt get / sqlite3: median of the rounds' ratios $median (target <= 1.3)"
if [ -n "$other" ]; then
  echo "other kvt get / sqlite3: median $(printf '%s\n' "${others[@]}" | sort -n |
    awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')"
fi

# System calls: all, failed opens of libraries, and writes of any kind to a
# file (stdout excluded) during the read.
syscalls() {
  eval "strace -f -qq -o $work/trace $1" >/dev/null
  local total failed writes
  total=$(grep -c -v -E '^[0-9]+ +(\+\+\+|---)' "$work/trace")
  failed=$(grep -c -E 'open(at)?\(.*\.so[.0-9]*".*= -1' "$work/trace" || true)
  writes=$(grep -E ' (pwrite64|pwritev2?|ftruncate|fallocate|unlink|unlinkat|rename|renameat2?|fchown|fchmod|fsync|fdatasync)\(| write\((0|[3-9]|[1-9][0-9]+),' \
             "$work/trace" | grep -v -c ' = -1' || true)
  echo "$total system calls, $failed failed opens of libraries, $writes writes"
}
echo "kvt get: $(syscalls "$get")"
echo "sqlite3: $(syscalls "$select")"
[ -z "$other" ] || echo "other kvt get: $(syscalls "$other --registry $store get $key")"

# scripts/kvt.sh when nothing needs building, beside the kvt it runs.
KVT_REGISTRY="$store" bash "$top/scripts/kvt.sh" get "$key" >/dev/null
run_kvt="$top/build/run/kvt --registry $store get $key"
script="$top/scripts/kvt.sh --registry $store get $key"
hyperfine -N --warmup 5 --runs 100 --export-csv "$work/script.csv" "$run_kvt" "$script" >/dev/null 2>"$work/hyperfine.err" ||
  { cat "$work/hyperfine.err"; exit 1; }
awk -F, 'NR == 2 {k = $4} NR == 3 {s = $4}
  END {printf "scripts/kvt.sh get: median %.1f ms, its kvt %.1f ms: %.1f ms over kvt (target <= 50)\n",
       s * 1000, k * 1000, (s - k) * 1000}' "$work/script.csv"
