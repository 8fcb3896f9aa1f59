#!/usr/bin/env bash
# Keys reach the emulated PC as it takes them, in a real terminal (tmux),
# port 0 wired to a pseudo-terminal whose peer records what the line sent.
# One table: a paste (with a busy loop on every core beside it, or not) and
# standard input from a file, then Alt-X at once. The program ends only once
# everything typed is on the line: the peer gets standard input, the paste
# and Alt-X's 0 byte whole and in order, with no bell. Then standard input as
# keys with no terminal at all (setsid), ended by SIGTERM, and a line that
# stops taking characters: Alt-X still ends the program, with a bell.
# Usage: keys.sh PATH_TO_TOLVARN [PATTERN: only the cases whose row matches]
# With COM=PATH_TO_TOLVARN.COM, PATH_TO_TOLVARN is tolvarn386, which runs the
# DOS binary itself on the emulated 386.
set -uo pipefail
bin=$(realpath "$1")
prog=$(basename "$bin")
[ -n "${COM:-}" ] && bin="$bin $(realpath "$COM")"
. "$(dirname "$0")/lib.sh"
e2e_start keys tmux socat perl python3 setsid
screen() { t capture-pane -p -t tv; }
wait_for() { # pattern on the screen, tenths of a second
  for _ in $(seq "${2:-100}"); do screen | grep -qE -- "$1" && return 0; sleep 0.1; done
  return 1
}
wait_gone() { # pid, tenths of a second
  for _ in $(seq "${2:-100}"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
# Printable keys; ';' and '\' are left out, tmux reads them specially.
keys_file() { perl -e 'print join "", map { my $k = 32 + $_ % 93; chr($k >= 59 ? ($k >= 91 ? $k + 2 : $k + 1) : $k) } 0 .. '$(($2 - 1)) > "$1"; }
start_busy() { for _ in $(seq "$(nproc)"); do perl -e '1 while 1' & busy+=($!); done; }
stop_busy() { for p in "${busy[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; busy=(); }
paste() { # $dir/paste typed into the terminal, in pieces tmux takes
  local size at
  size=$(stat -c %s "$dir/paste")
  for ((at = 0; at < size; at += 4000)); do
    t send-keys -t tv -l "$(tail -c +$((at + 1)) "$dir/paste" | head -c 4000)"
  done
}
peer() { # records the line into $dir/got; its pid in $peer
  : > "$dir/got"
  socat -u GOPEN:"$link",rawer CREATE:"$dir/got" &
  peer=$!
  pids+=("$peer")
}

t new-session -d -s tv -x 100 -y 30 -c "$dir" "bash --norc --noprofile"
t set -g monitor-bell on
t set -g bell-action any
t set-hook -g alert-bell "run-shell 'echo >> $dir/bells'"
sleep 0.3

start() { # case name, rate, standard input (a file, or empty: the terminal)
  rm -f "$dir/status" "$link" "$dir/bells"
  t send-keys -t tv "clear; TERM=xterm-256color TOLVARN_BOARD='port0=pty:$link' $bin 300 5 0 $2 n 8 1 ${3:+< $3}; echo \$? > $dir/status" Enter
  # The peer is there before the program's first key (after its half-second
  # frame): standard input's keys go as soon as the program reads keys.
  for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
  [ -L "$link" ] && peer
  wait_for "TOLVARN     v1.0" && [ -L "$link" ] && return 0
  fail "$1: start"
  screen | sed 's/^/  | /'
  return 1
}

# name | rate | pasted keys | standard input bytes | busy loops beside it
typed_case() {
  local c=$1 rate=$2 keys=$3 piped=$4 load=$5
  : > "$dir/piped"
  [ "$piped" -gt 0 ] && perl -e 'print join "", map { chr(32 + ($_ * 7) % 95) } 1 .. '"$piped" > "$dir/piped"
  keys_file "$dir/paste" "$keys"
  local from=""
  [ "$piped" -gt 0 ] && from=$dir/piped
  start "$c" "$rate" "$from" || return
  sleep 0.8 # the frame is up and the program reads keys
  # The terminal's Alt-X would end standard input: it comes once that is sent.
  for _ in $(seq 300); do [ "$(stat -c %s "$dir/got")" -ge "$piped" ] && break; sleep 0.1; done
  [ "$load" = 1 ] && start_busy
  paste
  t send-keys -t tv M-x
  # However long the paste takes, the program ends only after it.
  for _ in $(seq 1200); do [ -s "$dir/status" ] && break; sleep 0.1; done
  stop_busy
  wait_gone "$peer" 50 || kill "$peer" 2>/dev/null
  { cat "$dir/piped" "$dir/paste"; printf '\0'; } > "$dir/want"
  [ "$(cat "$dir/status" 2>/dev/null)" = 0 ] && ok "$c: exit status 0" || fail "$c: exit status $(cat "$dir/status" 2>/dev/null)"
  if cmp -s "$dir/got" "$dir/want"; then
    ok "$c: the peer got every key once, in order, then Alt-X's 0"
  else
    fail "$c: the peer got $(stat -c %s "$dir/got") bytes of $(stat -c %s "$dir/want"): $(cmp "$dir/got" "$dir/want" 2>&1 | head -1)"
    od -c "$dir/got" | tail -3 | sed 's/^/  | /'
  fi
  [ -e "$dir/bells" ] && fail "$c: a bell" || ok "$c: no bell"
}

# Standard input from a file with no terminal at all: every byte reaches the
# peer; SIGTERM ends the program through Alt-X, whose 0 byte follows.
headless_case() {
  local c="standard input, no terminal"
  rm -f "$link"
  perl -e 'print join "", map { chr(32 + ($_ * 11) % 95) } 1 .. 3000' > "$dir/piped"
  # shellcheck disable=SC2086
  (cd "$dir" && exec setsid env TOLVARN_BOARD="port0=pty:$link" $bin 300 5 0 57600 n 8 1 \
    <"$dir/piped" >"$dir/h.out" 2>"$dir/h.err") &
  local hp=$!
  pids+=("$hp")
  for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.1; done
  peer
  # Keys go only as the program takes them: none is lost before the peer
  # opened, for the program ran its frame first (half a second).
  for _ in $(seq 300); do [ "$(stat -c %s "$dir/got")" -ge 3000 ] && break; sleep 0.1; done
  kill -TERM "$hp"
  local st=timeout
  if wait_gone "$hp" 100; then wait "$hp"; st=$?; else kill -KILL "$hp"; fi
  wait_gone "$peer" 50 || kill "$peer" 2>/dev/null
  { cat "$dir/piped"; printf '\0'; } > "$dir/want"
  [ "$st" = 0 ] && ok "$c: status 0" || fail "$c: status $st"
  cmp -s "$dir/got" "$dir/want" && ok "$c: the peer got the file, then Alt-X's 0" ||
    fail "$c: the peer got $(stat -c %s "$dir/got") bytes of $(stat -c %s "$dir/want")"
}

# A peer that opens the line and never reads: once the line stops taking
# characters, a key waiting on it for a second lets Alt-X through, and what
# waited is dropped with a bell. The pty takes about 20 KB before it holds
# the line: the paste is well past that.
stuck_case() {
  local c="a peer that never reads"
  start "$c" 1228800 || return
  # Raw, as a serial program would set it: a cooked line would echo and
  # throw away what it cannot hold instead of filling.
  python3 -c 'import os, sys, time, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY); tty.setraw(fd); time.sleep(120)' "$link" &
  local holder=$!
  pids+=("$holder")
  # The holder has the line open; the recording peer that start opened
  # goes, so only the holder is left.
  local pts
  pts=$(readlink "$link")
  for _ in $(seq 100); do ls -l /proc/"$holder"/fd 2>/dev/null | grep -q "$pts" && break; sleep 0.1; done
  kill "$peer" 2>/dev/null
  wait_gone "$peer" 50
  keys_file "$dir/paste" 40000
  paste
  sleep 0.5
  SECONDS=0
  t send-keys -t tv M-x
  for _ in $(seq 300); do [ -s "$dir/status" ] && break; sleep 0.1; done
  local took=$SECONDS
  kill "$holder" 2>/dev/null
  if [ ! -s "$dir/status" ]; then
    fail "$c: Alt-X did not end the program"
    t send-keys -t tv C-c
  elif [ -e "$dir/bells" ]; then
    [ "$took" -le 4 ] && ok "$c: Alt-X ended the program in ${took}s, with a bell" || fail "$c: Alt-X took ${took}s"
    [ "$(cat "$dir/status")" = 0 ] && ok "$c: exit status 0" || fail "$c: exit status $(cat "$dir/status")"
  else
    fail "$c: no bell: the line kept taking characters, or nothing was dropped"
  fi
}

e2e_cases "${2:-.}" "typed_case '10000-key paste at 1228800, every core busy' 1228800 10000 0 1" \
  "typed_case '100-key paste then Alt-X at 57600' 57600 100 0 0" \
  "typed_case 'the last key then Alt-X at 9600' 9600 1 0 0" \
  "typed_case 'standard input from a file, then Alt-X' 57600 0 2000 0" \
  "typed_case 'standard input, then a paste and Alt-X' 115200 300 1000 0" \
  headless_case stuck_case
