#!/usr/bin/env bash
# kvt rm -r by another user than root (nobody), whom the client checks key by
# key: a tree of that user's keys, three levels deep, with one key deep
# inside that the user may not delete, is refused whole with the permission
# code and nothing of it goes; once the key allows it, the tree goes whole.
# Twice: with the servers' request limit, and with the smallest one, where
# the delete's multi has no room to check the keys its check read.
# usage: kvt_rm_other_user.sh KVT HOSTS_FILE (exit 77: skipped, not root)
set -euo pipefail
kvt=$1
hosts=$(cat "$2")
if ((EUID != 0)); then
  echo "needs root to run kvt as nobody"
  exit 77
fi
export KVT_REGISTRY="zk://$hosts/kvt-test/rm-$$-$RANDOM"
# nobody runs a copy of kvt and the build's libraries beside it, as the
# build tree may lie below a directory only its owner can reach.
shared=$(mktemp -d)
trap 'rm -rf "$shared"' EXIT
built=$(dirname "$kvt")
mkdir -p "$shared/registry" "$shared/services"
cp "$kvt" "$shared/kvt"
cp "$built/registry/libprkvt.so.0" "$shared/registry/"
cp "$built/services/libkvtplatform.so.0" "$shared/services/"
chmod -R a+rX "$shared"
nobody() { (cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups "$shared/kvt" "$@"); }
"$kvt" create -s OPEN SYSTEM.open
for limit in 1048575 16384; do
  export KVT_ZK_MAX_REQUEST=$limit
  top=SYSTEM.open.t$limit
  python3 - "$top" <<'PY' | nobody import -
import json, sys
groups = [{"name": "g%d" % g, "type": "none",
           "children": [{"name": "k%d" % i, "type": "text", "value": "v",
                         "children": [{"name": "s", "type": "text", "value": "w"}]}
                        for i in range(50)]} for g in range(5)]
print(json.dumps({"key": sys.argv[1], "type": "none", "children": groups}))
PY
  count() { "$kvt" ls -r "$top" | wc -l; }
  [[ $(count) == 505 ]] || { echo "$limit: import: $(count) keys below"; exit 1; }
  [[ $("$kvt" owner "$top.g4.k49.s") == "nobody nogroup" ]]
  "$kvt" chmod 47/47/3 "$top.g4.k49.s"  # no delete right for its owner
  status=0
  err=$(nobody rm -r -f "$top" 2>&1) || status=$?
  [[ $status == 3 ]] || { echo "$limit: refused rm -r: status $status: $err"; exit 1; }
  [[ $err == *"PRKV-13: permission denied: user nobody"* ]] || { echo "$limit: $err"; exit 1; }
  [[ $(count) == 505 ]] || { echo "$limit: refused rm -r left $(count) keys below"; exit 1; }
  "$kvt" chmod 63/63/3 "$top.g4.k49.s"
  nobody rm -r -f "$top"
  if "$kvt" exists "$top"; then echo "$limit: rm -r left the key"; exit 1; fi
done
echo "kvt rm as another user: ok"
