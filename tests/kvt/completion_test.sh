#!/bin/sh
# kvt's bash completion in a real interactive bash under tmux, with key names
# that are shell code: command substitutions, backquotes, unbalanced quotes
# and "$(", spaces, ";" and redirections. Tab completes each name into one
# literal word (the command then prints the key's value), nothing is ever
# run, and a sibling with an unbalanced "$(" leaves its level completable.
# usage: completion_test.sh KVT COMPLETION_SCRIPT
set -eu
kvt=$(readlink -f "$1") completion=$(readlink -f "$2")
work=$(mktemp -d)
socket="kvt-completion-$$"
shell_pid=
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  # The shell and what it runs may still be ending (slowly on a loaded
  # machine): a bounded wait for them, then for the directory to go.
  i=0
  while [ -n "$shell_pid" ] && [ $i -lt 600 ] &&
    { kill -0 "$shell_pid" 2>/dev/null || pgrep -s "$shell_pid" >/dev/null 2>&1; }; do
    i=$((i + 1))
    sleep 0.1
  done
  i=0
  while ! rm -rf "$work" 2>/dev/null && [ $i -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
  done
  [ ! -e "$work" ] || echo "completion_test: cannot remove $work" >&2
}
trap cleanup EXIT
store="$work/registry.db"
fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  tmux -L "$socket" capture-pane -p -t t 2>/dev/null || true
  exit 1
}
mkdir "$work/bin"
ln -s "$kvt" "$work/bin/kvt"

# name component -> value
set_key() { "$kvt" --registry "$store" set "SYSTEM.$1" "$2" || fail "cannot set $1"; }
set_key 'x$(touch PWNED1)' VALUE-SUBST
set_key 'y`touch PWNED2`' VALUE-BACKQUOTE
set_key 'z$(' VALUE-UNBALANCED
set_key 'with space' VALUE-SPACE
set_key "q'uote" VALUE-QUOTE
set_key 'd"quote' VALUE-DQUOTE
set_key 's;touch PWNED3>out' VALUE-SEMICOLON
set_key 'b\$(touch PWNED4)' VALUE-BACKSLASH
set_key 'c:olon x=y' VALUE-COLON
set_key 'level.one' VALUE-ONE
set_key 'level.t$(touch PWNED5' VALUE-TWO
# A newline cannot be part of a name at all.
if "$kvt" --registry "$store" set 'SYSTEM.n
l' v 2>/dev/null; then fail "a name with a newline was taken"; fi

tmux -L "$socket" new-session -d -s t -x 220 -y 50 \
  "cd '$work' && env -i HOME='$work' PATH='$work/bin:/usr/bin:/bin' TERM=xterm \
   KVT_REGISTRY='$store' PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i"
shell_pid=$(tmux -L "$socket" display-message -p -t t '#{pane_pid}')
keys() { tmux -L "$socket" send-keys -t t "$@"; }
# wait_for TEXT: until the screen shows TEXT (generous, at most 60 s: a
# loaded machine starts kvt slowly)
wait_for() {
  i=0
  while ! tmux -L "$socket" capture-pane -p -t t | grep -qF -- "$1"; do
    i=$((i + 1))
    [ $i -le 600 ] || fail "the screen never showed $1"
    sleep 0.1
  done
}
keys ". '$completion'; echo READY" Enter
wait_for READY

# TYPED TEXT, the value its completion must reach
complete_and_run() {
  keys C-l "clear" Enter
  sleep 0.2
  keys -l "kvt get $1"
  keys Tab Enter
  wait_for "$2"
}
complete_and_run 'SYSTEM.x' VALUE-SUBST
complete_and_run 'SYSTEM.y' VALUE-BACKQUOTE
complete_and_run 'SYSTEM.z' VALUE-UNBALANCED
complete_and_run 'SYSTEM.w' VALUE-SPACE
complete_and_run 'SYSTEM.q' VALUE-QUOTE
complete_and_run 'SYSTEM.d' VALUE-DQUOTE
complete_and_run 'SYSTEM.s' VALUE-SEMICOLON
complete_and_run 'SYSTEM.b' VALUE-BACKSLASH
# After a word-break character (":", "=") readline replaces only what
# follows it.
complete_and_run 'SYSTEM.c' VALUE-COLON
complete_and_run 'SYSTEM.c:o' VALUE-COLON
complete_and_run 'SYSTEM.c:olon\ x=' VALUE-COLON
# Inside quotes the candidate is quoted in their style.
complete_and_run "'SYSTEM.with" VALUE-SPACE
complete_and_run '"SYSTEM.x' VALUE-SUBST
# The level with an unbalanced "$(" in a sibling still completes.
complete_and_run 'SYSTEM.level.o' VALUE-ONE
complete_and_run 'SYSTEM.level.t' VALUE-TWO
# A typed name that is shell code itself is only data for the listing.
complete_and_run 'SYSTEM.x\$\(touch\ PWNED1\)' VALUE-SUBST

# Listing every candidate of a level runs nothing either.
keys C-l "clear" Enter
sleep 0.2
keys -l "kvt get SYSTEM."
keys Tab Tab
wait_for 'SYSTEM.with\ space'
keys C-c

# The sub-commands watch and log and their options complete.
# THE LINE THEY MAKE, TYPED PARTS (a Tab after each but the last)
complete_line() {
  line=$1
  shift
  keys C-l "clear" Enter
  sleep 0.2
  while [ $# -gt 1 ]; do
    keys -l -- "$1"
    keys Tab
    shift
  done
  keys -l -- "$1"
  wait_for "\$ $line"
  keys C-c
}
complete_line "kvt watch --recursive SYSTEM.level.one" "kvt wat" "--rec" "SYSTEM.level.o" ""
complete_line "kvt log --recursive --since 1h --limit 5" "kvt lo" "--rec" "--si" "1h --li" "5"

keys C-l "clear" Enter "echo DONE" Enter
wait_for DONE
for f in PWNED1 PWNED2 PWNED3 PWNED4 PWNED5 out; do
  [ ! -e "$work/$f" ] || fail "completion ran a key name: $f exists"
done
echo "completion never runs key names"
exit 0
