#!/usr/bin/env bash
# The ZooKeeper store's change signal: event latency after another client's
# commit against a round trip measured in the same rounds, and the CPU of
# 100 idle watchers; on a standalone server and on a 3-server ensemble
# (watcher and writer on different followers) that this script starts on
# loopback below a temporary directory and stops.
# usage: zk_watch_bench.sh ZK_WATCH_LATENCY
set -euo pipefail
bench=$1
servers="$(cd "$(dirname "$0")/../tests/zookeeper" && pwd)/zk_server.sh"
work=$(mktemp -d)
trap '"$servers" stop "$work/standalone"; "$servers" stop "$work/ensemble"; rm -rf "$work"' EXIT
for setup in standalone:1 ensemble:3; do
  name=${setup%%:*} count=${setup##*:}
  "$servers" start "$work/$name" "$count"
  hosts=$(cat "$work/$name/hosts")
  watch_hosts=$hosts write_hosts=$hosts
  if ((count > 1)); then
    leader=$("$servers" leader "$work/$name")
    a=$((leader % count + 1))
    b=$((a % count + 1))
    ((b == leader)) && b=$((b % count + 1))
    watch_hosts=$(cut -d, -f"$a" <<<"$hosts")
    write_hosts=$(cut -d, -f"$b" <<<"$hosts")
  fi
  "$bench" "$watch_hosts" "$write_hosts" /kvt-watch-bench "$name"
  "$servers" stop "$work/$name"
done
