#!/usr/bin/env bash
# Installs the Debian packages that are missing, in two sets:
#   scripts/deps.sh run    what building and running kvt and the client needs
#   scripts/deps.sh test   that and the rest: the JDK and JUnit, the ZooKeeper
#                          server, clang, the test, package and benchmark tools
# (no argument: test).
set -euo pipefail

run=(cmake g++ make pkg-config libsqlite3-dev libcli11-dev nlohmann-json3-dev
     libzookeeper-mt-dev libssl-dev)
test=(sqlite3 libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless junit5
      libxerial-sqlite-jdbc-java zookeeper libzookeeper-java clang libclang-rt-14-dev
      tmux bash-completion strace hyperfine lintian dpkg-dev file man-db maven
      iproute2 nftables procps)

case "${1:-test}" in
  run) packages=("${run[@]}") ;;
  test) packages=("${run[@]}" "${test[@]}") ;;
  *) echo "usage: deps.sh [run|test]" >&2; exit 2 ;;
esac

# One query for all of them.
mapfile -t missing < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
                         awk '$1 == "ii" {print $2}' | sort | comm -13 - <(printf '%s\n' "${packages[@]}" | sort))
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
