#!/usr/bin/env bash
# Concurrent writes of one process on the ZooKeeper store: 16 threads
# against one thread (bench/zk_write_bench.cc), on a standalone server and
# on a 3-server ensemble (both clients on one follower) that this script
# starts on loopback below a temporary directory and stops.
# usage: zk_write_bench.sh ZK_WRITE_BENCH [ROUNDS] [MS]
set -euo pipefail
bench=$1
rounds=${2:-7}
ms=${3:-1000}
servers="$(cd "$(dirname "$0")/../tests/zookeeper" && pwd)/zk_server.sh"
work=$(mktemp -d)
trap '"$servers" stop "$work/standalone"; "$servers" stop "$work/ensemble"; rm -rf "$work"' EXIT
for setup in standalone:1 ensemble:3; do
  name=${setup%%:*} count=${setup##*:}
  "$servers" start "$work/$name" "$count"
  hosts=$(cat "$work/$name/hosts")
  if ((count > 1)); then
    # Both clients on the same follower, as two of three clients are.
    leader=$("$servers" leader "$work/$name")
    hosts=$(cut -d, -f"$((leader % count + 1))" <<<"$hosts")
  fi
  "$bench" "$hosts" /kvt-write-bench "$name" "$rounds" "$ms"
  "$servers" stop "$work/$name"
done
