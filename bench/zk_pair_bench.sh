#!/usr/bin/env bash
# ZkBench's createKey rows (as root) and the ordinary user's recursive
# delete rows (a JVM as nobody) with two builds of the natives, their JVMs
# alternating (before, after; then after, before; ...), on a standalone
# server and a 3-server ensemble that this script starts and stops.
# usage: zk_pair_bench.sh JAVA CLASS_PATH LIBRARY_BEFORE LIBRARY_AFTER [PAIRS]
# The libraries and the class path's jars must be readable by nobody (say,
# copies below /tmp); needs root for the nobody JVM.
set -euo pipefail
java=$1 class_path=$2 before=$3 after=$4 pairs=${5:-3}
if ((EUID != 0)); then
  echo "needs root to run a JVM as nobody"
  exit 1
fi
servers="$(cd "$(dirname "$0")/../tests/zookeeper" && pwd)/zk_server.sh"
work=$(mktemp -d)
trap '"$servers" stop "$work/standalone" || true; "$servers" stop "$work/ensemble" || true; rm -rf "$work"' EXIT
export JAVA="$java"
cp="$class_path:/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-nop.jar"
for setup in standalone:1 ensemble:3; do
  name=${setup%%:*} count=${setup##*:}
  "$servers" start "$work/$name" "$count"
  hosts=$(cat "$work/$name/hosts")
  if ((count > 1)); then
    leader=$("$servers" leader "$work/$name")
    hosts=$(cut -d, -f"$((leader % count + 1))" <<<"$hosts")
  fi
  n=0
  for ((p = 0; p < pairs; p++)); do
    order="before after"
    ((p % 2 == 0)) || order="after before"
    for side in $order; do
      n=$((n + 1))
      library=$before
      [[ $side == after ]] && library=$after
      echo "== $name, run $((p + 1)), $side (load $(cut -d' ' -f1 /proc/loadavg))"
      KVT_REGISTRY="zk://$hosts/pair-c$n" "$java" -XX:-UsePerfData -Dkvt.bench.tree.rounds=1 \
        -Dkvt.native.library="$library" -cp "$cp" ZkBench "$hosts" "/pair-c$n" "$name" |
        grep -F createKey
      (cd / && KVT_REGISTRY="zk://$hosts/pair-u$n" setpriv --reuid=nobody --regid=nogroup \
        --clear-groups "$java" -XX:-UsePerfData -Dkvt.native.library="$library" -cp "$cp" \
        ZkBench "$hosts" "/pair-u$n" "$name" user)
    done
  done
  "$servers" stop "$work/$name"
done
