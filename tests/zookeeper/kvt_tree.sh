#!/usr/bin/env bash
# kvt on a tree of 20,021 keys on the standalone server: imported, copied,
# moved and removed, each all at once; the store's nodes then return to
# the keys and the bookkeeping.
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
"$kvt" import "$work/big.json"
[[ $(count SYSTEM.big) == 20020 ]] || { echo "import: $(count SYSTEM.big) keys below"; exit 1; }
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
echo "kvt tree: ok"
