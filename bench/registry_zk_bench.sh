#!/usr/bin/env bash
# The Registry API's figures on the ZooKeeper store (a present key, an absent
# one, a durable set, long lists), on a standalone server that this script
# starts on loopback below a temporary directory and stops.
# usage: registry_zk_bench.sh JAVA CLASS_PATH
set -euo pipefail
java=$1 class_path=$2
servers="$(cd "$(dirname "$0")/../tests/zookeeper" && pwd)/zk_server.sh"
work=$(mktemp -d)
trap '"$servers" stop "$work/standalone"; rm -rf "$work"' EXIT
export JAVA="$java"
"$servers" start "$work/standalone" 1
hosts=$(cat "$work/standalone/hosts")
"$java" -XX:-UsePerfData -cp "$class_path" RegistryBench "zk://$hosts/kvt-registry-bench" 5
