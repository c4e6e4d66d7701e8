#!/bin/sh
# kvt on a terminal (a pseudo-terminal made by script): the progress bar of a
# large import shows, and rm -r of a large sub-tree asks, deleting only after
# a "y"; piped, neither shows. Then the bash completion offers sub-commands,
# option values and key names read from the registry.
# usage: terminal_test.sh KVT COMPLETION_SCRIPT
set -eu
kvt=$1 completion=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store="$work/registry.db"
fail() { echo "FAIL: $*"; exit 1; }
in_terminal() { # COMMAND INPUT: runs COMMAND in a pseudo-terminal, prints what it shows
  printf '%s' "$2" | script -qec "$1" /dev/null 2>&1 | tr -d '\r'
}

awk 'BEGIN { printf "{\"key\": \"SYSTEM.big\", \"type\": \"none\", \"children\": [";
  for (i = 0; i < 20000; i++) printf "%s{\"name\": \"k%d\", \"type\": \"text\", \"value\": \"v\"}", (i ? "," : ""), i;
  print "]}" }' >"$work/big.json"
shown=$(in_terminal "$kvt --registry $store import $work/big.json" "")
echo "$shown" | grep -q 'imported 20001/20001 keys' || fail "no progress bar on a terminal: $shown"
echo "$shown" | grep -q 'keys/s' || fail "the bar shows no rate: $shown"
"$kvt" --registry "$store" rm -r --force SYSTEM.big
piped=$("$kvt" --registry "$store" import "$work/big.json" 2>&1)
[ -z "$piped" ] || fail "output when piped: $piped"

shown=$(in_terminal "$kvt --registry $store rm -r SYSTEM.big" "n
")
echo "$shown" | grep -q 'kvt: delete SYSTEM.big and its 20000 sub-keys? \[y/N\]' || fail "no prompt: $shown"
"$kvt" --registry "$store" exists SYSTEM.big || fail "deleted after no"
shown=$(in_terminal "$kvt --registry $store rm -r SYSTEM.big" "y
")
"$kvt" --registry "$store" exists SYSTEM.big && fail "not deleted after yes: $shown"

# Completion, with the command found on the path.
"$kvt" --registry "$store" set SYSTEM.app.name blue
"$kvt" --registry "$store" set SYSTEM.app.port -t int 7100
complete_line() { # WORDS...: the candidates for the last word
  PATH="$(dirname "$kvt"):$PATH" bash -c '
    . "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _kvt; printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@" | sort | tr '\n' ' '
}
[ "$(complete_line kvt se)" = "set " ] || fail "sub-commands: $(complete_line kvt se)"
[ "$(complete_line kvt set --type l)" = "list long " ] || fail "types: $(complete_line kvt set --type l)"
[ "$(complete_line kvt --registry "$store" get SYSTEM.app.)" = "SYSTEM.app.name SYSTEM.app.port " ] ||
  fail "key names: $(complete_line kvt --registry "$store" get SYSTEM.app.)"
[ "$(complete_line kvt rm --f)" = "--force " ] || fail "options: $(complete_line kvt rm --f)"
echo "terminal and completion behave"
