#!/usr/bin/env bash
# kvt on a tree of 20,021 keys on the standalone server: imported, copied,
# moved and removed, each all at once; an import killed with SIGKILL at
# any moment leaves all of its keys or none.
# usage: kvt_tree.sh KVT HOSTS_FILE
set -euo pipefail
kvt=$1
hosts=$(cat "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KVT_REGISTRY="zk://$hosts/kvt-test/tree-$$-$RANDOM"
python3 - "$work/big.json" <<'PY'
import json, sys
groups = [{"name": "g%d" % g, "type": "none",
           "children": [{"name": "k%d" % i, "type": "text", "value": "value %d" % i}
                        for i in range(1000)]} for g in range(20)]
json.dump({"key": "SYSTEM.big", "type": "none", "children": groups}, open(sys.argv[1], "w"))
PY
count() { "$kvt" ls -r "$1" | wc -l; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(now_ms)
"$kvt" import "$work/big.json"
took=$(($(now_ms) - start))
[[ $(count SYSTEM.big) == 20020 ]] || { echo "import: $(count SYSTEM.big) keys below"; exit 1; }
# Imports killed at moments spread over the time a whole one took (a short
# session, so that what they staged is reclaimed soon after).
whole=0 none=0
for percent in 5 15 30 50 70 90 120 200; do
  key=SYSTEM.killed$percent
  at=$((took * percent / 100 + 1))
  KVT_ZK_SESSION_TIMEOUT_MS=2000 timeout --foreground -s KILL \
    "$((at / 1000)).$(printf %03d $((at % 1000)))" "$kvt" import --into "$key" "$work/big.json" \
    2>/dev/null || true
  if "$kvt" exists "$key"; then
    n=$(count "$key")
    [[ $n == 20020 ]] || { echo "import killed at $percent %: $n keys below $key"; exit 1; }
    whole=$((whole + 1))
    "$kvt" rm -r -f "$key"  # the servers of the test run hold every node in memory
  else
    none=$((none + 1))
  fi
done
echo "imports killed: $whole whole, $none without a key (a whole one took $took ms)"
"$kvt" cp SYSTEM.big SYSTEM.copy
[[ $(count SYSTEM.copy) == 20020 ]] || { echo "cp: $(count SYSTEM.copy) keys below"; exit 1; }
"$kvt" mv SYSTEM.copy SYSTEM.moved
[[ $(count SYSTEM.moved) == 20020 ]] || { echo "mv: $(count SYSTEM.moved)"; exit 1; }
if "$kvt" exists SYSTEM.copy; then echo "mv left the source"; exit 1; fi
"$kvt" rm -r -f SYSTEM.moved
if "$kvt" exists SYSTEM.moved; then echo "rm -r left the key"; exit 1; fi
[[ $("$kvt" get SYSTEM.big.g19.k999) == "value 999" ]]
"$kvt" export SYSTEM.big -o "$work/back.json"
grep -q '"value 999"' "$work/back.json"
"$kvt" rm -r -f SYSTEM.big
echo "kvt tree: ok"
