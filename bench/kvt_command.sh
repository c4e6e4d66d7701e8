#!/usr/bin/env bash
# Start-up and bulk figures of the kvt command, beside sqlite3 doing the same
# reads on the same store file in the same run.
# usage: bench/kvt_command.sh [BUILD_DIR]   (default build/bench, Release)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$top/build/bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kvt-command >/dev/null
kvt="$build/kvt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store="$work/registry.db"
"$kvt" --registry "$store" set SYSTEM.bench.group.value "a value of some length"
awk 'BEGIN { printf "{\"key\": \"SYSTEM.big\", \"type\": \"none\", \"children\": [";
  for (b = 0; b < 20; b++) { printf "%s{\"name\": \"b%d\", \"type\": \"none\", \"children\": [", (b ? "," : ""), b;
    for (i = 0; i < 1000; i++) printf "%s{\"name\": \"k%d\", \"type\": \"text\", \"value\": \"value %d\"}", (i ? "," : ""), i, i;
    printf "]}" }
  print "]}" }' >"$work/big.json"

hyperfine -N --warmup 10 --runs 200 \
  "$kvt --registry $store get SYSTEM.bench.group.value" \
  "sqlite3 $store \"SELECT value FROM kvt_keys WHERE path = CAST('SYSTEM.bench.group.value' AS BLOB)\""
# 20,000 keys (20 buckets of 1,000) into an empty place, in one call scope.
hyperfine -N --warmup 1 --runs 10 --prepare "sh -c '$kvt --registry $store rm -r --force SYSTEM.big || true'" \
  "$kvt --registry $store import $work/big.json"
"$kvt" --registry "$store" import "$work/big.json" 2>/dev/null || true
hyperfine -N --warmup 1 --runs 10 "$kvt --registry $store export SYSTEM.big -o $work/out.json" \
  "sqlite3 $store \"SELECT path, vtype, value, user_name, group_name FROM kvt_keys WHERE path >= CAST('SYSTEM.big' AS BLOB) AND path < CAST('SYSTEM.bih' AS BLOB)\""
# kvt get while another process holds the store's write lock in an open
# write transaction for 5 s (as a call scope does), beside kvt get with no
# writer, in turns; after each held series, a probe shows the lock was still
# held.
get="$kvt --registry $store get SYSTEM.bench.group.value"
for round in 1 2 3; do
  echo "round $round: no writer"
  hyperfine -N --warmup 3 --runs 50 "$get" | grep -E 'Time|Range'
  { echo "BEGIN IMMEDIATE; UPDATE kvt_keys SET value = value WHERE path = CAST('SYSTEM.bench.group.value' AS BLOB);"
    sleep 5; echo "COMMIT;"; } | sqlite3 "$store" &
  holder=$!
  sleep 0.5
  echo "round $round: beside a writer holding the lock for 5 s"
  hyperfine -N --warmup 3 --runs 50 "$get" | grep -E 'Time|Range'
  if sqlite3 -cmd '.timeout 0' "$store" 'BEGIN IMMEDIATE; ROLLBACK;' 2>/dev/null; then
    echo "the writer no longer held the lock: series void"
  else
    echo "the writer still held the lock"
  fi
  wait "$holder"
done
