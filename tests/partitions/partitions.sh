#!/usr/bin/env bash
# Three ZooKeeper servers, each in a network namespace of its own, and several
# client processes, each in one too, all joined by a bridge in a further
# namespace. While the clients run a mixed load (partition_load), links are
# cut and healed with nftables (packets dropped, as by a real partition);
# then the network heals, a last process reads everything back, and
# partition_check judges the whole history.
#
#   partitions.sh --load PATH --check PATH [--seconds S (30)] [--procs P (4)]
#                 [--hold S (4)] [--session-ms MS (2000)] [--scopes PERCENT (0)]
#                 [--seed N (1)] [--keep]
#
# S: how long the load runs (the cuts fill it); P: client processes (odd ones
# read with KVT_ZK_READS=sync, even ones cached); hold: how long a cut lasts,
# every second cut twice as long; MS: the clients' session timeout (a call
# waits for a server at most twice as long, so cuts longer than that make
# calls fail, and writes end with an unknown outcome); PERCENT: the share of
# writes made as two writes in one call scope. Exit 0 when the history keeps every rule, 1 when it does not (or the
# ensemble did not recover), 77 when this machine cannot run it (not root, no
# network namespaces, no nftables, no servers), with the reason. Logs stay
# in the printed directory on failure (always with --keep).
# JAVA names the java launcher (default: java on PATH).
set -euo pipefail

load="" check="" seconds=30 procs=4 hold=4 session_ms=2000 scopes=0 seed=1 keep=0
while (($#)); do
  case $1 in
    --load) load=$2; shift 2 ;;
    --check) check=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --procs) procs=$2; shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    --session-ms) session_ms=$2; shift 2 ;;
    --scopes) scopes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "partitions.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for n in "$seconds" "$procs" "$hold" "$session_ms" "$scopes" "$seed"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "partitions.sh: $n is not a number" >&2; exit 2; }
done
if [[ ! -x $load || ! -x $check ]] || ((seconds < 10 || seconds > 86400 || procs < 2 ||
                                         procs > 32 || hold < 1 || hold > 60 ||
                                         session_ms < 1000 || session_ms > 60000)); then
  echo "partitions.sh: --load and --check programs, --seconds 10..86400, --procs 2..32," \
    "--hold 1..60, --session-ms 1000..60000" >&2
  exit 2
fi

java=${JAVA:-java}
jar=/usr/share/java/zookeeper.jar
net=10.77.0                  # inside the namespaces only
pre="kvtp$$"                 # namespace names: unique per run
started=$(date +%s)

say() { printf 'partitions: %5ds %s\n' "$(($(date +%s) - started))" "$*"; }

namespaces=() pids=() server_pids=() work=""  # pids: the children still to end
cleanup() {
  local rc=$?
  set +e
  exec 2>/dev/null  # nor the shell's word on each child killed
  local pid tries
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for ((tries = 0; tries < 200; tries++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    wait "$pid" 2>/dev/null
  done
  # With its processes gone, a namespace takes its links and tables with it.
  local ns
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if [[ -n $work ]]; then
    if ((rc == 0 || rc == 77)) && ((!keep)); then rm -rf "$work"; else echo "partitions: logs in $work"; fi
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A sleep that a signal cuts short (a foreground one would hold the trap).
nap() {
  sleep "$1" &
  wait $!
}

skip() {
  echo "partitions: skipped: $*"
  exit 77
}

[[ $(id -u) == 0 ]] || skip "network namespaces need root"
for tool in ip nft timeout "$java"; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -f $jar ]] || skip "no ZooKeeper server ($jar)"

# What a run killed outright (SIGKILL, no trap) left: the namespaces of a
# run whose shell is gone, with the processes inside them.
for ns in $(ip netns list 2>/dev/null | awk '$1 ~ /^kvtp[0-9]+-/ {print $1}'); do
  owner=${ns#kvtp} owner=${owner%%-*}
  kill -0 "$owner" 2>/dev/null && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvt-partitions.XXXXXX")

# Node numbers are the last byte of the address: servers 1..3, clients 11...
declare -A ns_of
servers=(1 2 3)
clients=()
for ((i = 1; i <= procs; i++)); do clients+=($((10 + i))); done

add_ns() {
  ip netns add "$1" 2>/dev/null || skip "cannot make a network namespace"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}

hub="$pre-br"
add_ns "$hub"
ip -n "$hub" link add br0 type bridge 2>/dev/null || skip "cannot make a bridge"
ip -n "$hub" link set br0 up

# A node: its namespace, a veth to the bridge, its address, and a table of
# the addresses it is cut from (dropped both ways).
add_node() {
  local node=$1 name=$2
  local ns="$pre-$name"
  add_ns "$ns"
  ns_of[$node]=$ns
  ip link add eth0 netns "$ns" type veth peer name "$name" netns "$hub" ||
    skip "cannot make a veth pair"
  ip -n "$hub" link set "$name" master br0 up
  ip -n "$ns" addr add "$net.$node/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip netns exec "$ns" nft -f - <<EOF 2>/dev/null || skip "nftables does not work here"
table inet kvtpart {
  set cut { type ipv4_addr; }
  chain input { type filter hook input priority 0; policy accept; ip saddr @cut drop; }
  chain output { type filter hook output priority 0; policy accept; ip daddr @cut drop; }
}
EOF
}
for s in "${servers[@]}"; do add_node "$s" "s$s"; done
for c in "${clients[@]}"; do add_node "$c" "c$((c - 10))"; done

# No packet between nodes A and B, either way.
cut_link() {
  ip netns exec "${ns_of[$1]}" nft add element inet kvtpart cut "{ $net.$2 }"
  ip netns exec "${ns_of[$2]}" nft add element inet kvtpart cut "{ $net.$1 }"
}
heal() {
  local node
  for node in "${!ns_of[@]}"; do ip netns exec "${ns_of[$node]}" nft flush set inet kvtpart cut; done
}

# The servers.
hosts=""
for s in "${servers[@]}"; do
  d="$work/server-$s"
  mkdir -p "$d/data" "$d/log"
  echo "$s" >"$d/data/myid"
  hosts+="${hosts:+,}$net.$s:2181"
  {
    echo "tickTime=500"
    echo "initLimit=10"
    echo "syncLimit=4"
    echo "dataDir=$d/data"
    echo "clientPort=2181"
    echo "clientPortAddress=$net.$s"
    echo "admin.enableServer=false"
    echo "4lw.commands.whitelist=srvr"
    echo "minSessionTimeout=1000"
    echo "maxSessionTimeout=60000"
    for t in "${servers[@]}"; do echo "server.$t=$net.$t:2888:3888"; done
  } >"$d/zoo.cfg"
done
for s in "${servers[@]}"; do
  d="$work/server-$s"
  ip netns exec "${ns_of[$s]}" "$java" -Xmx256m -XX:+UseSerialGC -Dzookeeper.log.dir="$d/log" \
    -Dzookeeper.jmx.log4j.disable=true -cp "$jar" \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$d/zoo.cfg" >"$d/log/server.out" 2>&1 &
  pids+=($!) server_pids+=($!)
done

# Server S's mode (leader, follower), or nothing when it does not serve.
mode() {
  local answer
  answer=$(ip netns exec "${ns_of[$1]}" timeout 2 bash -c \
    "exec 3<>/dev/tcp/$net.$1/2181 && echo srvr >&3 && cat <&3" 2>/dev/null) || true
  [[ $answer =~ Mode:\ ([a-z]+) ]] && echo "${BASH_REMATCH[1]}"
  return 0
}
leader() {
  local s
  for s in "${servers[@]}"; do [[ $(mode "$s") == leader ]] && { echo "$s"; return 0; }; done
  return 1
}
# Until every server serves with one leader, at most LIMIT seconds.
wait_ensemble() {
  local limit=$1 end=$(($(date +%s) + $1)) s serving leaders
  while (($(date +%s) < end)); do
    serving=0 leaders=0
    for s in "${servers[@]}"; do
      case $(mode "$s") in
        leader) ((++serving, ++leaders)) ;;
        follower) ((++serving)) ;;
      esac
    done
    ((serving == 3 && leaders == 1)) && return 0
    sleep 0.2
  done
  return 1
}
wait_ensemble 90 || {
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || skip "a server did not start (see $work)"; done
  echo "partitions: the ensemble did not form within 90 s"
  exit 1
}
say "3 servers serving, leader: server $(leader); seed $seed"

export KVT_REGISTRY="zk://$hosts/kvtpart" KVT_ZK_SESSION_TIMEOUT_MS=$session_ms
shape=(--procs "$procs" --keys 8)
ip netns exec "${ns_of[11]}" "$load" init "${shape[@]}" --seconds 60 ||
  { echo "partitions: the store could not be set up"; exit 1; }

# The load: one process per client namespace.
load_pids=()
for c in "${clients[@]}"; do
  p=$((c - 10)) reads=cached
  ((p % 2)) && reads=sync
  env_reads=()
  [[ $reads == sync ]] && env_reads=(KVT_ZK_READS=sync)
  ip netns exec "${ns_of[$c]}" env "${env_reads[@]}" "$load" run "${shape[@]}" --proc "$p" \
    --seconds "$seconds" --seed "$seed" --scopes "$scopes" --log "$work/load-$p.log" 2>"$work/load-$p.err" &
  pids+=($!) load_pids+=($!)
done
say "$procs client processes, $seconds s of load"
load_end=$(($(date +%s) + seconds))

# The cuts, in turn, each for hold seconds, until the load's time is nearly up.
scenarios=("leader isolated" "leader cut from its peers" "follower isolated"
           "follower cut from its peers" "no quorum"
           "leader and one follower cut apart" "clients cut from the leader and a follower"
           "half of the clients isolated")
nap 2
failed_recovery=0
for ((cycle = 0; cycle < 1000; cycle++)); do
  this_hold=$((hold * (1 + (cycle + cycle / ${#scenarios[@]}) % 2)))
  (($(date +%s) + this_hold + 2 < load_end)) || break
  l=$(leader) || l=1
  others=()
  for s in "${servers[@]}"; do ((s != l)) && others+=("$s"); done
  f=${others[0]} g=${others[1]}
  scenario=${scenarios[$(((seed + cycle) % ${#scenarios[@]}))]}
  case $scenario in
    "leader isolated")
      for n in "$f" "$g" "${clients[@]}"; do cut_link "$l" "$n"; done ;;
    "leader cut from its peers") cut_link "$l" "$f"; cut_link "$l" "$g" ;;
    "follower isolated")
      for n in "$l" "$g" "${clients[@]}"; do cut_link "$f" "$n"; done ;;
    "follower cut from its peers") cut_link "$f" "$l"; cut_link "$f" "$g" ;;
    "no quorum") cut_link "$l" "$f"; cut_link "$l" "$g"; cut_link "$f" "$g" ;;
    "leader and one follower cut apart") cut_link "$l" "$f" ;;
    "clients cut from the leader and a follower")
      for c in "${clients[@]}"; do cut_link "$c" "$l"; cut_link "$c" "$f"; done ;;
    "half of the clients isolated")
      for c in "${clients[@]}"; do
        ((c % 2)) && for s in "${servers[@]}"; do cut_link "$c" "$s"; done
      done ;;
  esac
  say "cut $((cycle + 1)): $scenario for $this_hold s (leader was server $l)"
  nap "$this_hold"
  heal
  if ! wait_ensemble 30; then
    say "the ensemble did not recover within 30 s of healing"
    failed_recovery=1
    break
  fi
  say "healed, leader: server $(leader)"
  nap 1
done

# The load ends by itself; a call may still wait for a server for twice the
# session timeout. A process still running after that is killed (its write
# in flight then has an unknown outcome).
drain_end=$((load_end + 2 * session_ms / 1000 + 10))
load_failed=0
for pid in "${load_pids[@]}"; do
  while kill -0 "$pid" 2>/dev/null && (($(date +%s) < drain_end)); do sleep 0.2; done
  kill -0 "$pid" 2>/dev/null && { say "a client process did not end: killed"; kill -KILL "$pid"; }
  wait "$pid" || load_failed=1
done
pids=("${server_pids[@]}")
for ((p = 1; p <= procs; p++)); do
  if [[ -s $work/load-$p.err ]]; then sed "s/^/partitions: client $p: /" "$work/load-$p.err"; fi
done
((load_failed)) && say "a client process failed"

heal
wait_ensemble 60 || { say "the ensemble did not recover after the load"; failed_recovery=1; }
KVT_ZK_READS=sync ip netns exec "${ns_of[11]}" "$load" final "${shape[@]}" --seconds 60 \
  --log "$work/final.log" || say "the final read failed"
say "history:"
verdict=0
"$check" "$work"/load-*.log "$work/final.log" || verdict=1
((failed_recovery || load_failed)) && verdict=1
say "done"
exit "$verdict"
