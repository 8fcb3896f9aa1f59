#!/usr/bin/env bash
# tolvarn's front end as a user meets it, in a real terminal (tmux): Enter
# and Ctrl-J on the line, standard output to a file, the status line and
# title as peers come and go, a terminal that cannot show the screen, an
# 80 x 24 terminal. (With no terminal at all: headless.sh.)
# Usage: front.sh PATH_TO_TOLVARN
set -uo pipefail
bin=$(realpath "$1")
. "$(dirname "$0")/lib.sh"
e2e_start front tmux socat ss
screen() { t capture-pane -p -t tv; }
title() { t display -p -t tv '#{pane_title}'; }
# Waits up to 30 s for output of command $1 to match $2.
wait_in() {
  for _ in $(seq 300); do $1 | grep -qE -- "$2" && return 0; sleep 0.1; done
  return 1
}
check() { # description, pattern that must show
  if wait_in screen "$2"; then ok "$1"; else fail "$1 (no '$2')"; screen | sed 's/^/  | /'; fi
}
check_gone() { # description, pattern that must go from the screen
  for _ in $(seq 300); do screen | grep -qE -- "$2" || { ok "$1"; return; }; sleep 0.1; done
  fail "$1 (still '$2')"; screen | sed 's/^/  | /'
}
check_title() {
  if wait_in title "$2"; then ok "$1"; else fail "$1 (title '$(title)', no '$2')"; fi
}
start() { # wiring, then the program's arguments
  local wiring=$1; shift
  rm -f "$link"
  t send-keys -t tv "clear; TOLVARN_BOARD='$wiring' $bin $*; echo status=\$?" Enter
  wait_in screen "TOLVARN     v1.0"
}
quit() {
  t send-keys -t tv M-x
  wait_in screen "^status=0" && ok "Alt-X ends it ($1)" || fail "Alt-X ($1)"
}

t new-session -d -s tv -x 100 -y 30 -c "$dir" "env TERM=xterm-256color PS1='$ ' bash --norc --noprofile"
wait_in screen '^\$' || { echo "FAIL: the shell in tmux did not start"; exit 1; }
# Waits until something listens on TCP port $1 (so that its first call is answered).
listening() {
  for _ in $(seq 300); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.1; done
  return 1
}

# 1. Enter is CR and Ctrl-J is LF on the line.
start "port0=pty:$link" 300 5 0 9600 n 8 1 || fail "start for Enter and Ctrl-J"
socat -u GOPEN:"$link",rawer CREATE:"$dir/got" &
pids+=($!)
check "the peer is there before the keys" "peer open"
t send-keys -t tv a Enter b C-j c
for _ in $(seq 300); do [ "$(stat -c %s "$dir/got")" -ge 5 ] && break; sleep 0.1; done
[ "$(od -An -tx1 "$dir/got" | tr -d ' \n')" = "610d620a63" ] && ok "Enter sends 0D, Ctrl-J 0A" ||
  fail "Enter and Ctrl-J sent $(od -An -tx1 "$dir/got")"
quit "Enter and Ctrl-J"

# 2. Standard input from nowhere and standard output to a file: the screen
# and the keyboard are the terminal's, and the file gets what DOS's standard
# output gets: "BASEADDR= 302" (the summary before it goes through the
# console, as on the PC).
t send-keys -t tv "clear; $bin 300 5 0 9600 n 8 1 < /dev/null > out.txt; echo status=\$?" Enter
check "with standard output to a file the frame is in the terminal" "TOLVARN     v1.0"
t send-keys -t tv -l "typed"
check "and the keyboard works" "│typed"
quit "standard output to a file"
check "the summary is in the terminal" "^SCC0    9600    N   8   1 *$"
[ "$(cat "$dir/out.txt")" = "BASEADDR= 302" ] && ok "the file holds BASEADDR= 302" ||
  fail "the file holds $(od -c "$dir/out.txt" | head -5)"
t send-keys -t tv "clear; $bin 300 5 0 9600 n 8 1 | tr A-Z a-z > piped.txt; echo status=\$?" Enter
check "with standard output to a pipe the frame is in the terminal" "TOLVARN     v1.0"
quit "standard output to a pipe"
for _ in $(seq 300); do [ -s "$dir/piped.txt" ] && break; sleep 0.1; done
[ "$(cat "$dir/piped.txt")" = "baseaddr= 302" ] && ok "the pipe got BASEADDR= 302" ||
  fail "the pipe got $(od -c "$dir/piped.txt" | head -5)"

# 3. The status line below the PC's rows and the title, as peers come and go
# (in a terminal wide enough for the whole line, then in a narrower one).
t resize-window -t tv -x 140 -y 30
start "port0=pty:$link" 300 5 0 115200 e 7 1 || fail "start for the pty status"
check "pty: no peer yet, the true rate, the framing" "^port 0 pty:$link no peer \| 117029 bit/s 7E1 \| RTS off DTR off CTS off DCD off \| log off"
check_title "the title says the same" "^tolvarn: port 0 pty:$link no peer"
screen | sed -n 26p | grep -q "^port 0" && ok "the status line is row 26, below the PC's 25" || fail "status line row"
socat GOPEN:"$link",rawer SYSTEM:"sleep 30" &
peer=$!
pids+=($peer)
check "pty: a peer opens it" "pty:$link peer open \|.*CTS on DCD on"
t send-keys -t tv M-t M-l
check "Alt-T and Alt-L show" "RTS on DTR off CTS on DCD on \| log on"
kill $peer; wait $peer 2>/dev/null
check "pty: the peer closes it" "pty:$link no peer \|.*CTS off DCD off"
t send-keys -t tv M-l
check "the capture stopped" "\| log off"
t resize-window -t tv -x 90 -y 30
check "90 columns: the whole path, the labels shortened" "^port 0 pty:$link no peer \| 117029 7E1 \| RTS\+ DTR- CTS- DCD- \| log off *$"
t send-keys -t tv M-l
check "90 columns: a change is shortened too" "^port 0 pty:$link no peer \| 117029 7E1 \| RTS\+ DTR- CTS- DCD- \| log on *$"
t send-keys -t tv M-l
check "90 columns: and back" "^port 0 pty:$link no peer \| 117029 7E1 \| RTS\+ DTR- CTS- DCD- \| log off *$"
t resize-window -t tv -x 140 -y 30
quit "pty status"

port=$((20000 + $$ % 20000))
start "port0=listen:$port" 300 5 0 9600 n 8 1 || fail "start listening"
check "listen: no peer" "listen:127.0.0.1:$port no peer|listen:$port no peer"
socat TCP:127.0.0.1:$port SYSTEM:"sleep 30" &
peer=$!
pids+=($peer)
check "listen: the caller's address" "listen:[^ ]*$port peer 127\.0\.0\.1:[0-9]+ \|"
kill $peer; wait $peer 2>/dev/null
check "listen: the caller gone" "listen:[^ ]*$port no peer"
quit "listen status"

socat TCP-LISTEN:$((port + 1)),bind=127.0.0.1,reuseaddr SYSTEM:"sleep 2" &
peer=$!
pids+=($peer)
listening $((port + 1)) || fail "the tcp peer does not listen"
start "port0=tcp:127.0.0.1:$((port + 1))" 300 5 0 9600 n 8 1 || fail "start calling"
check "tcp: connected" "tcp:127\.0\.0\.1:$((port + 1)) connected \|"
check_gone "tcp: the peer left" "tcp:127\.0\.0\.1:$((port + 1)) connected \|"
check "tcp: nobody there, it waits to call again" "tcp:127\.0\.0\.1:$((port + 1)) (waiting to call again|calling) \|.*CTS off DCD off"
socat TCP-LISTEN:$((port + 1)),bind=127.0.0.1,reuseaddr SYSTEM:"sleep 30" &
peer=$!
pids+=($peer)
check "tcp: the peer back, called again" "tcp:127\.0\.0\.1:$((port + 1)) connected \|.*CTS on DCD on"
kill $peer; wait $peer 2>/dev/null
quit "tcp status"

# A serial port: one end of a pty pair that socat holds, so it can go away
# as an unplugged adapter does and come back.
pair() {
  socat PTY,link="$dir/dev",rawer PTY,link="$dir/far",rawer &
  pids+=($!)
  for _ in $(seq 300); do [ -e "$dir/dev" ] && [ -e "$dir/far" ] && break; sleep 0.1; done
}
pair
adapter=${pids[-1]}
start "port1=tty:$dir/dev" 300 5 1 19200 o 8 2 || fail "start on a tty"
check "tty: open" "^port 1 tty:$dir/dev open \| 19200 bit/s 8O2"
kill "$adapter"; wait "$adapter" 2>/dev/null
check "tty: unplugged" "^port 1 tty:$dir/dev gone \|"
pair
check "tty: plugged back" "^port 1 tty:$dir/dev open \|"
quit "tty status"

# 4. A terminal that cannot show the screen is refused before anything starts.
for term in dumb no-such-terminal; do
  t send-keys -t tv "clear; TERM=$term TOLVARN_BOARD='port0=pty:$link' $bin 300 5 0 9600 n 8 1 2>err.txt; echo status=\$?" Enter
  wait_in screen "^status=" || true
  if screen | grep -q "^status=2" && grep -q "TERM" "$dir/err.txt" && ! [ -L "$link" ]; then
    ok "TERM=$term refused: status 2, a message, nothing started"
  else
    fail "TERM=$term: $(screen | grep status=) $(cat "$dir/err.txt")"
  fi
  screen | grep -q "BASEADDR" && fail "TERM=$term: the program ran" || true
done

# 5. 80 x 24: the PC's rows 1-24 with no notice, row 25 being blank; the
# title still tells the line.
t resize-window -t tv -x 80 -y 24
wait_in "t display -p -t tv #{pane_width}x#{pane_height}" "^80x24$" || fail "the window is not 80 x 24"
start "port0=pty:$link" 300 5 0 9600 n 8 1 || fail "start at 80 x 24"
check "80 x 24: the key help row shows" "Alt X  eXit      Alt D  Dos Shell     Alt T  TX/RX    Alt L  Log"
screen | sed -n 1p | grep -q "TOLVARN     v1.0" && ok "80 x 24: row 1 on top" || fail "80 x 24: row 1"
screen | grep -q "terminal is" && fail "80 x 24: a notice" || ok "80 x 24: no notice"
check_title "80 x 24: the status in the title" "^tolvarn: port 0 pty:"
t send-keys -t tv -l "small"
check "80 x 24: typing shows" "│small"
quit "80 x 24"

[ "$fails" -eq 0 ] && echo "all passed" || echo "$fails failed"
exit $((fails > 0))
