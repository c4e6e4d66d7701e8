#!/usr/bin/env bash
# The copy rows of ZkBench for two or more native libraries, their JVMs
# alternating on the same servers (a standalone server, then a 3-server
# ensemble, both clients on one follower), so that the machine's load meets
# each library alike: the copy of 1,000 keys beside the Java client's multi
# of the 1,000 creates, TREE_ROUNDS interleaved rounds per JVM, RUNS times.
# usage: zk_copy_ab.sh BUILD_DIR TREE_ROUNDS RUNS LIBRARY...
set -euo pipefail
build=$1 tree_rounds=$2 runs=$3
shift 3
servers="$(cd "$(dirname "$0")/../tests/zookeeper" && pwd)/zk_server.sh"
class_path="$build/java/kvt.jar:$build/bench/kvt_zk_bench.jar:/usr/share/java/zookeeper.jar"
class_path+=":/usr/share/java/slf4j-nop.jar"
export JAVA=${JAVA:-java}
work=$(mktemp -d)
trap '"$servers" stop "$work/s" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
for ((run = 1; run <= runs; run++)); do
  for count in 1 3; do
    "$servers" start "$work/s" "$count" >/dev/null
    hosts=$(cat "$work/s/hosts")
    if ((count > 1)); then
      leader=$("$servers" leader "$work/s")
      hosts=$(cut -d, -f"$((leader % count + 1))" <<<"$hosts")
    fi
    label=$( ((count > 1)) && echo ensemble || echo standalone)
    echo "run $run, $label, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    # The libraries' order turns with each run.
    libs=("$@")
    if (((run + count) % 2 == 1)); then
      mapfile -t libs < <(printf '%s\n' "$@" | tac)
    fi
    n=0
    for lib in "${libs[@]}"; do
      n=$((n + 1))
      KVT_REGISTRY="zk://$hosts/kvt-ab$n" "$JAVA" -XX:-UsePerfData -Dkvt.native.library="$lib" \
        -Dkvt.bench.rounds=1 -Dkvt.bench.tree.rounds="$tree_rounds" -cp "$class_path" \
        ZkBench "$hosts" "/kvt-ab$n" "$lib" | grep copyRecurse
    done
    "$servers" stop "$work/s" >/dev/null
    rm -rf "$work/s"
  done
done
