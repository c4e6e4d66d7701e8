#!/usr/bin/env bash
# partition_check on small made-up histories: each case a history, the exit
# code it must give and the rule its report must name (or the figure it
# must print).
#   check_test.sh PARTITION_CHECK
set -euo pipefail
check=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# A process that owns K = SYSTEM.part.p1.k0 (initially 0) and its made
# directory, and the final read of a clean store after it.
head="# 1 sync
0 W K 0 0 0 0"
head_cached="# 1 cached
0 W K 0 0 0 0"
made_ok="0 L SYSTEM.part.p1.made = 900 901 0"

failures=0
# case NAME WANT_RC WANT_TEXT LOAD_LOG FINAL_LOG
case_() {
  local name=$1 want_rc=$2 want=$3
  printf '%s\n' "$4" | sed 's/\bK\b/SYSTEM.part.p1.k0/g' >"$dir/load.log"
  printf '# 0 sync\n%s\n' "$5" | sed 's/\bK\b/SYSTEM.part.p1.k0/g' >"$dir/final.log"
  local out rc=0
  out=$("$check" "$dir/load.log" "$dir/final.log") || rc=$?
  if [[ $rc != "$want_rc" || $out != *"$want"* ]]; then
    echo "FAILED: $name: exit $rc (want $want_rc), report:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

case_ "a clean history" 0 "partitions: OK" "$head
1 B K 1 10 -1 -1
1 W K 1 10 20 0
1 R K 1 30 40 0" "0 F K 1 800 810 0
$made_ok"

case_ "an acknowledged write lost" 1 "acknowledged write lost: 1" "$head
1 W K 1 10 20 0
1 W K 2 30 40 0" "0 F K 1 800 810 0
$made_ok"

case_ "a failed write read" 1 "failed write applied: 1" "$head
1 W K 1 10 20 2
1 R K 1 30 40 0" "0 F K 0 800 810 0
$made_ok"

case_ "a failed write in the final value" 1 "failed write applied: 1" "$head
1 W K 1 10 20 2" "0 F K 1 800 810 0
$made_ok"

case_ "an unknown outcome either way" 0 "1 code 27, 1 in flight when killed; 1 of the unknown ones" "$head
1 W K 1 10 20 27
1 R K 1 30 40 0
1 B K 2 50 -1 -1" "0 F K 1 800 810 0
$made_ok"

case_ "a stale read in sync mode" 1 "stale read in sync mode: 1" "$head
1 W K 1 10 20 0
1 R K 0 30 40 0" "0 F K 1 800 810 0
$made_ok"

case_ "a stale cached read reported" 0 "cached reads stale: 1 (100.000%), up to 2 version(s)" "$head_cached
1 W K 1 10 20 0
1 W K 2 22 25 0
1 R K 0 30 40 0" "0 F K 2 800 810 0
$made_ok"

case_ "a read overlapping the write is not stale" 0 "cached reads stale: 0" "$head
1 B K 1 10 -1 -1
1 R K 0 15 25 0
1 W K 1 10 20 0" "0 F K 1 800 810 0
$made_ok"

case_ "a value never written" 1 "value never written: 1" "$head
1 R K 5 30 40 0" "0 F K 0 800 810 0
$made_ok"

case_ "a value read before its write began" 1 "value from the future: 1" "$head
1 R K 1 30 40 0
1 W K 1 50 60 0" "0 F K 1 800 810 0
$made_ok"

case_ "a created key lost" 1 "acknowledged write lost: 1" "$head
1 C SYSTEM.part.p1.made.c0 c 10 20 0" "0 F K 0 800 810 0
$made_ok"

case_ "a failed create applied" 1 "failed write applied: 1" "$head
1 C SYSTEM.part.p1.made.c0 c 10 20 2" "0 F K 0 800 810 0
$made_ok
0 L SYSTEM.part.p1.made.c0 + 900 901 0"

case_ "a deleted key back" 1 "acknowledged write lost: 1" "$head
1 C SYSTEM.part.p1.made.c0 c 10 20 0
1 D SYSTEM.part.p1.made.c0 d 30 40 0" "0 F K 0 800 810 0
$made_ok
0 L SYSTEM.part.p1.made.c0 + 900 901 0"

case_ "a failed delete applied" 1 "failed write applied: 1" "$head
1 C SYSTEM.part.p1.made.c0 c 10 20 0
1 D SYSTEM.part.p1.made.c0 d 30 40 2" "0 F K 0 800 810 0
$made_ok"

case_ "a delete in flight either way" 0 "1 with an unknown outcome" "$head
1 C SYSTEM.part.p1.made.c0 c 10 20 0
1 B SYSTEM.part.p1.made.c0 d 30 -1 -1" "0 F K 0 800 810 0
$made_ok"

case_ "a key never created" 1 "value never written: 1" "$head" "0 F K 0 800 810 0
$made_ok
0 L SYSTEM.part.p1.made.c7 + 900 901 0"

case_ "a key unreadable after healing" 1 "key unreadable after healing: 1" "$head
1 W K 1 10 20 0" "0 F K - 800 810 2
$made_ok"

((failures == 0)) || { echo "$failures case(s) failed"; exit 1; }
