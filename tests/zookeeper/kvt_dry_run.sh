#!/usr/bin/env bash
# kvt's dry runs on ZooKeeper meet the request limit of a call scope as the
# real runs do (PRKV-25 at the call that passes it, nothing changed), and
# leave the store as it was; on SQLite, which has no such limit, the same
# dry run succeeds.
# usage: kvt_dry_run.sh KVT HOSTS_FILE
set -euo pipefail
kvt=$1
hosts=$(cat "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
zk="zk://$hosts/kvt-test/dry-$$-$RANDOM"
fail() { echo "kvt dry run: $*"; exit 1; }
# A document of the tree SYSTEM.many: its first n keys, whose values say v.
doc() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
out, n, v = sys.argv[1], int(sys.argv[2]), sys.argv[3]
json.dump({"key": "SYSTEM.many", "type": "none", "children": [
    {"name": "k%d" % i, "type": "text", "value": "%s %d" % (v, i)}
    for i in range(n)]}, open(out, "w"))
PY
}
doc "$work/old.json" 400 old
doc "$work/all.json" 400 new
doc "$work/few.json" 20 new
# Every listed key's value, and the keys below SYSTEM.
state() { "$kvt" --registry "$1" ls SYSTEM; for k in 0 19 20 399; do "$kvt" --registry "$1" get SYSTEM.many.k$k; done; }
for store in "$zk" "$work/store.db"; do
  "$kvt" --registry "$store" import "$work/old.json" >/dev/null
done
before_zk=$(state "$zk")
before_sql=$(state "$work/store.db")
# store | expected exit status | text expected on standard error | command
cases=(
  "$zk|3|PRKV-25: |import --dry-run $work/all.json"
  "$zk|3|PRKV-25: |import $work/all.json"
  "$zk|0||import --dry-run $work/few.json"
  "$zk|0||cp --dry-run SYSTEM.many SYSTEM.copy"
  "$zk|0||mv --dry-run SYSTEM.many SYSTEM.moved"
  "$zk|0||rm -r --dry-run SYSTEM.many"
  "$work/store.db|0||import --dry-run $work/all.json"
)
for c in "${cases[@]}"; do
  IFS='|' read -r store want text cmd <<<"$c"
  rc=0
  # shellcheck disable=SC2086  # the command's words
  KVT_ZK_MAX_REQUEST=16384 "$kvt" --registry "$store" $cmd >/dev/null 2>"$work/err" || rc=$?
  [[ $rc == "$want" ]] || fail "$cmd on $store: exit status $rc, not $want: $(cat "$work/err")"
  [[ -z $text ]] || grep -q "$text" "$work/err" || fail "$cmd on $store: $(cat "$work/err")"
  [[ $rc == 0 ]] || grep -q "nothing was applied" "$work/err" || fail "$cmd: $(cat "$work/err")"
done
[[ $(state "$zk") == "$before_zk" ]] || fail "the ZooKeeper store changed: $(state "$zk")"
[[ $(state "$work/store.db") == "$before_sql" ]] || fail "the SQLite store changed"
# The real import of the few keys commits; so does the whole one within
# the servers' own limit.
KVT_ZK_MAX_REQUEST=16384 "$kvt" --registry "$zk" import "$work/few.json" >/dev/null
[[ $("$kvt" --registry "$zk" get SYSTEM.many.k19) == "new 19" ]] || fail "few: not imported"
"$kvt" --registry "$zk" import "$work/all.json" >/dev/null
[[ $("$kvt" --registry "$zk" get SYSTEM.many.k399) == "new 399" ]] || fail "all: not imported"
"$kvt" --registry "$zk" rm -r -f SYSTEM.many
echo "kvt dry run: ok"
