#!/usr/bin/env bash
# What the user is told of the line: the screen on standard error without a
# terminal, the overruns of a slow PC under a flood, the status line of an
# 80-column terminal with a long pty path.
# Usage: errors.sh PATH_TO_TOLVARN
# With COM=PATH_TO_TOLVARN.COM, PATH_TO_TOLVARN is tolvarn386, which runs the
# DOS binary itself on the emulated 386 (and only then is there a slow PC).
set -uo pipefail
bin=$(realpath "$1")
com=""
[ -n "${COM:-}" ] && com=$(realpath "$COM")
. "$(dirname "$0")/lib.sh"
e2e_start errors tmux socat setsid
ran=0
screen() { t capture-pane -p -t tv; }
title() { t display -p -t tv '#{pane_title}'; }
# Waits up to $3 (default 10) s for output of command $1 to match $2.
wait_in() {
  for _ in $(seq $((${3:-10} * 10))); do $1 | grep -qE -- "$2" && return 0; sleep 0.1; done
  return 1
}
check() { # description, pattern that must show, seconds
  if wait_in screen "$2" "${3:-10}"; then ok "$1"; else fail "$1 (no '$2')"; screen | sed 's/^/  | /'; fi
}
# The program with its runner, CPU profile $1 (or none).
program() { if [ -n "$com" ]; then echo "$bin ${1:+--cpu=$1 }$com"; else echo "$bin"; fi; }
session() { # width, height
  # The old server is gone before the new one starts: a session made while
  # it shuts down goes with it.
  t kill-server 2>/dev/null
  for _ in $(seq 100); do t ls >/dev/null 2>&1 || break; sleep 0.1; done
  t new-session -d -s tv -x "$1" -y "$2" -c "$dir" "env TERM=xterm-256color PS1='$ ' bash --norc --noprofile"
  for _ in $(seq 100); do screen | grep -q '^\$' && break; sleep 0.1; done
}
start() { # CPU profile, wiring, then the program's arguments
  local cpu=$1 wiring=$2; shift 2
  t send-keys -t tv "clear; TOLVARN_BOARD='$wiring' $(program "$cpu") $*; echo status=\$?" Enter
  wait_in screen "TOLVARN     v1.0"
}
quit() {
  t send-keys -t tv M-x
  wait_in screen "^status=0" && ok "Alt-X ends it ($1)" || fail "Alt-X ($1)"
}

# Without a terminal the screen as it was before the program's closing
# clear goes to standard error, 25 rows, then the status line.
case_headless_screen() {
  local link="$dir/hl" hp st
  rm -f "$link" "$dir/keys" "$dir/got"
  mkfifo "$dir/keys"
  # Standard input is the keyboard: a key echoed to the line shows the
  # program in its keyboard loop, and keys sent after the peer's line show
  # the PC's clock past it (each key waits for the one before to be sent).
  # shellcheck disable=SC2046
  (cd "$dir" && exec setsid env TOLVARN_BOARD="port0=pty:$link" $(program) 300 5 0 9600 n 8 1 \
    <"$dir/keys" >"$dir/h.out" 2>"$dir/h.err") &
  hp=$!
  pids+=("$hp")
  exec 7>"$dir/keys"
  for _ in $(seq 300); do [ -L "$link" ] && break; sleep 0.1; done
  : >"$dir/got"
  socat -u GOPEN:"$link",rawer CREATE:"$dir/got" &
  pids+=($!)
  # Until the peer has the line open, what is sent is lost: a key again
  # each second until one comes back.
  for _ in $(seq 60); do
    printf k >&7
    for _ in $(seq 10); do grep -q k "$dir/got" && break 2; sleep 0.1; done
  done
  grep -q k "$dir/got" || fail "headless: no key reached the line"
  printf 'a line from the peer\r\n' | socat -u - GOPEN:"$link",rawer
  printf '%s' 0123456789012345678901234567890123456789 >&7
  for _ in $(seq 600); do grep -q '0123456789012345678901234567890123456789' "$dir/got" && break; sleep 0.1; done
  kill -TERM "$hp"
  st=timeout
  for _ in $(seq 100); do kill -0 "$hp" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$hp" 2>/dev/null; then kill -KILL "$hp"; wait "$hp" 2>/dev/null; else wait "$hp"; st=$?; fi
  exec 7>&-
  [ "$st" = 0 ] && ok "headless: status 0" || fail "headless: status $st"
  LC_ALL=C grep -qE "^.a line from the peer *.$" "$dir/h.err" && ok "headless: the received line on stderr" ||
    fail "headless: stderr $(cat "$dir/h.err")"
  grep -q "TOLVARN     v1.0" "$dir/h.err" && ok "headless: the frame as it was before the clear" ||
    fail "headless: no frame on stderr: $(head -3 "$dir/h.err")"
  [ "$(wc -l <"$dir/h.err")" = 26 ] && tail -1 "$dir/h.err" | grep -q "^port 0 pty:$link" &&
    ok "headless: 25 rows and the status line" || fail "headless: stderr $(cat -A "$dir/h.err" | tail -3)"
}

# A 386DX-33 at 115200 bit/s cannot take all of a text file sent in one
# go: the chip overruns, and the status line and the end say how often.
case_overrun_flood() {
  if [ -z "$com" ]; then echo "skip: overrun flood (the native build holds the rate)"; return; fi
  local link="$dir/fl"
  session 140 30
  for i in $(seq 1500); do echo "line $i of a text file that the peer sends in one go"; done >"$dir/text"
  start 386dx-33 "port0=pty:$link" 300 5 0 115200 n 8 1 || fail "start for the flood"
  socat -u FILE:"$dir/text" GOPEN:"$link",rawer &
  pids+=($!)
  check "flood: the status line counts the overruns" "^port 0 pty:$link .*\| overrun [0-9]+ \| log off" 30
  quit "flood"
  check "flood: the count is told after the terminal is given back" "^tolvarn: port 0: overrun [0-9]+$"
}

# 80 x 26: the status line on row 26 keeps the whole path, shortening the
# rest; the title has all of it.
case_status_80() {
  local link="$dir/a-link-with-a-rather-long-name-ttyS0"
  session 80 26
  start "" "port0=pty:$link" 300 5 0 9600 n 8 1 || fail "start at 80 x 26"
  check "80 columns: the whole path on the status line" "^(port 0 )?pty:$link no peer\|9600 8N1"
  [ "$(screen | sed -n 26p | sed 's/ *$//' | wc -c)" -le 81 ] && ok "80 columns: it fits" ||
    fail "80 columns: $(screen | sed -n 26p)"
  if wait_in title "^tolvarn: port 0 pty:$link no peer \| 9600 bit/s 8N1 \| RTS off DTR off"; then
    ok "80 columns: the title has the whole text"
  else
    fail "80 columns: title '$(title)'"
  fi
  quit "80 columns"
}

for c in case_headless_screen case_overrun_flood case_status_80; do
  [ -n "${ONLY:-}" ] && ! [[ $c =~ $ONLY ]] && continue
  $c
  ran=$((ran + 1))
done
[ "$fails" -eq 0 ] && echo "all passed ($ran cases)" || echo "$fails failed"
exit $((fails > 0))
