#!/usr/bin/env bash
# Throw-away ZooKeeper servers on loopback for the tests.
#
#   zk_server.sh start DIR N   start N servers (1: standalone, 3: an ensemble)
#                              below DIR; writes DIR/hosts (host:port,...)
#   zk_server.sh stop DIR      stop every server started below DIR
#   zk_server.sh kill DIR I    kill -9 server I (1..N)
#   zk_server.sh halt DIR I    stop server I (SIGSTOP), resume with "cont"
#   zk_server.sh cont DIR I
#   zk_server.sh restart DIR I start server I again with its configuration
#   zk_server.sh wait DIR      wait until every running server serves
#   zk_server.sh leader DIR    the number of the ensemble's leader
#
# Only the processes whose pids this script wrote below DIR are signalled.
# JAVA names the java launcher (default: java on PATH).
set -euo pipefail

java=${JAVA:-java}
jar=/usr/share/java/zookeeper.jar

# The answer of a four-letter word, or nothing.
four() {
  local port=$1 word=$2
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && echo $word >&3 && cat <&3" 2>/dev/null || true
}

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# N free ports, whitespace-separated, below the range the kernel hands out
# to outgoing connections: a server started again after a kill finds its
# ports still free (an outgoing connection could take one meanwhile).
free_ports() {
  local want=$1 got=() p low=32768 span
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  span=$((low - 10000))
  ((span >= 1000)) || span=1000
  while ((${#got[@]} < want)); do
    p=$((10000 + (RANDOM * 32768 + RANDOM) % span))
    if port_free "$p" && [[ " ${got[*]-} " != *" $p "* ]]; then got+=("$p"); fi
  done
  echo "${got[@]}"
}

launch() {
  local dir=$1 i=$2
  local s="$dir/server-$i"
  "$java" -Xmx256m -XX:+UseSerialGC -Dzookeeper.log.dir="$s/log" \
    -Dzookeeper.jmx.log4j.disable=true -cp "$jar" \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$s/zoo.cfg" >"$s/log/server.out" 2>&1 &
  echo $! >"$s/pid"
}

ready() {
  local port=$1 answer
  answer=$(four "$port" srvr)
  [[ $answer == *"Mode: "* ]]
}

# Until every running server serves; generous, a loaded machine starts a JVM
# and elects a leader slowly.
wait_ready() {
  local dir=$1 n=$2 i deadline=$((SECONDS + 90))
  while :; do
    local all=1
    for ((i = 1; i <= n; i++)); do
      local s="$dir/server-$i"
      [[ -f $s/pid ]] || continue
      if ! running "$(cat "$s/pid")"; then return 1; fi
      ready "$(cat "$s/port")" || all=0
    done
    ((all)) && return 0
    ((SECONDS > deadline)) && return 1
    sleep 0.05
  done
}

start() {
  local dir=$1 n=$2 attempt
  for attempt in 1 2 3; do
    stop "$dir"  # servers an interrupted run left there: their pids go with it
    rm -rf "$dir"
    mkdir -p "$dir"
    read -r -a ports <<<"$(free_ports $((3 * n)))"
    local hosts="" i
    for ((i = 1; i <= n; i++)); do
      local s="$dir/server-$i" client=${ports[$((3 * (i - 1)))]}
      mkdir -p "$s/data" "$s/log"
      echo "$client" >"$s/port"
      hosts+="${hosts:+,}127.0.0.1:$client"
      {
        echo "tickTime=500"
        echo "initLimit=10"
        echo "syncLimit=5"
        echo "dataDir=$s/data"
        echo "clientPort=$client"
        echo "clientPortAddress=127.0.0.1"
        echo "admin.enableServer=false"
        echo "4lw.commands.whitelist=srvr"
        echo "minSessionTimeout=1000"
        echo "maxSessionTimeout=60000"
        if ((n > 1)); then
          local j
          for ((j = 1; j <= n; j++)); do
            echo "server.$j=127.0.0.1:${ports[$((3 * (j - 1) + 1))]}:${ports[$((3 * (j - 1) + 2))]}"
          done
        fi
      } >"$s/zoo.cfg"
      if ((n > 1)); then echo "$i" >"$s/data/myid"; fi
    done
    echo "$hosts" >"$dir/hosts"
    echo "$n" >"$dir/count"
    for ((i = 1; i <= n; i++)); do launch "$dir" "$i"; done
    if wait_ready "$dir" "$n"; then return 0; fi
    stop "$dir"  # a port was taken meanwhile: again with others
  done
  echo "zk_server.sh: the servers below $dir did not become ready" >&2
  return 1
}

signal_server() {
  local dir=$1 i=$2 sig=$3 pidfile="$1/server-$2/pid"
  [[ -f $pidfile ]] || return 0
  kill "-$sig" "$(cat "$pidfile")" 2>/dev/null || true
}

# True while pid runs (a zombie waiting for its reaper does not).
running() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [[ $state != Z ]]
}

# Until pid has ended (bounded, generous: a server started again must find
# its ports free, and a killed JVM ends slowly on a loaded machine).
wait_gone() {
  local pid=$1 deadline=$((SECONDS + 30))
  while running "$pid" && ((SECONDS <= deadline)); do sleep 0.02; done
  ! running "$pid"
}

stop() {
  local dir=$1 f
  for f in "$dir"/server-*/pid; do
    [[ -f $f ]] || continue
    local pid
    pid=$(cat "$f")
    kill -KILL "$pid" 2>/dev/null || true  # its data is thrown away
    wait_gone "$pid" || echo "zk_server.sh: server $pid did not end" >&2
    rm -f "$f"
  done
}

case ${1:-} in
  start) start "$2" "$3" ;;
  stop) stop "$2" ;;
  kill)
    pid=$(cat "$2/server-$3/pid")
    kill -KILL "$pid"
    wait_gone "$pid"
    rm -f "$2/server-$3/pid"
    ;;
  halt) signal_server "$2" "$3" STOP ;;
  cont) signal_server "$2" "$3" CONT ;;
  restart)
    launch "$2" "$3"
    wait_ready "$2" "$(cat "$2/count")"
    ;;
  wait) wait_ready "$2" "$(cat "$2/count")" ;;
  leader)
    n=$(cat "$2/count")
    for ((i = 1; i <= n; i++)); do
      [[ -f $2/server-$i/pid ]] || continue
      if [[ $(four "$(cat "$2/server-$i/port")" srvr) == *"Mode: leader"* ]]; then
        echo "$i"
        exit 0
      fi
    done
    exit 1
    ;;
  *)
    echo "usage: zk_server.sh start DIR N | stop DIR | kill|halt|cont|restart DIR I | leader DIR" >&2
    exit 2
    ;;
esac
