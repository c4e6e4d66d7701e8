#!/usr/bin/env bash
# The natives on the ZooKeeper store beside the ZooKeeper Java client, on a
# standalone server and on a 3-server ensemble that this script starts (on
# loopback, below a temporary directory) and stops.
# usage: zk_bench.sh JAVA CLASS_PATH NATIVE_LIBRARY
set -euo pipefail
java=$1 class_path=$2 library=$3
servers="$(cd "$(dirname "$0")/../tests/zookeeper" && pwd)/zk_server.sh"
work=$(mktemp -d)
trap '"$servers" stop "$work/standalone"; "$servers" stop "$work/ensemble"; rm -rf "$work"' EXIT
export JAVA="$java"
for setup in standalone:1 ensemble:3; do
  name=${setup%%:*} count=${setup##*:}
  "$servers" start "$work/$name" "$count"
  hosts=$(cat "$work/$name/hosts")
  if ((count > 1)); then
    # Both clients on the same follower (as two of three clients are): each
    # would otherwise pick a server at random, the leader answering writes
    # a hop sooner, which moves a run's ratio by a third.
    leader=$("$servers" leader "$work/$name")
    follower=$((leader % count + 1))
    hosts=$(cut -d, -f"$follower" <<<"$hosts")
  fi
  KVT_REGISTRY="zk://$hosts/kvt-bench" "$java" -XX:-UsePerfData -Dkvt.native.library="$library" \
    -cp "$class_path:/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-nop.jar" \
    ZkBench "$hosts" /kvt-bench "$name"
  # The servers' cost of each operation of a value write's multi beside
  # one setData (the Java client alone, nodes of its own).
  "$java" -XX:-UsePerfData \
    -cp "$class_path:/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-nop.jar" \
    ZkMultiBench "$hosts" "$name"
  # Reads that sync with the leader first, in a JVM of their own.
  KVT_ZK_READS=sync KVT_REGISTRY="zk://$hosts/kvt-bench-sync" "$java" -XX:-UsePerfData \
    -Dkvt.native.library="$library" \
    -cp "$class_path:/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-nop.jar" \
    ZkBench "$hosts" /kvt-bench-sync "$name" sync
  # The recursive delete by an ordinary user, whom the store checks: a JVM
  # run as nobody on a store of its own making (the keys its own).
  if ((EUID == 0)); then
    (cd / && KVT_REGISTRY="zk://$hosts/kvt-bench-user" setpriv --reuid=nobody --regid=nogroup \
      --clear-groups "$java" -XX:-UsePerfData -Dkvt.native.library="$library" \
      -cp "$class_path:/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-nop.jar" \
      ZkBench "$hosts" /kvt-bench-user "$name" user)
  else
    echo "$name: the ordinary user's delete needs root to run a JVM as nobody; skipped"
  fi
  "$servers" stop "$work/$name"
done
