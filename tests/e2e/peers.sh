#!/usr/bin/env bash
# tolvarn with port 0 wired to a pseudo-terminal and real peer programs on
# its link, in a real terminal (tmux): socat exchanges bytes both ways at
# several rates and framings (the capture log matching what was sent), then
# picocom, an interactive serial terminal, is typed at on the other side;
# then TCP peers, one of them leaving and coming back, and a serial port
# that a second tolvarn cannot share.
# Usage: peers.sh PATH_TO_TOLVARN
set -uo pipefail
bin=$(realpath "$1")
for tool in tmux socat picocom ss; do command -v $tool >/dev/null || { echo "$tool missing"; exit 77; }; done
sock="tolvarn-peers-$$"
dir=$(mktemp -d)
link="$dir/ttyS0"
peer=""
trap 'tmux -L "$sock" kill-server 2>/dev/null; [ -n "$peer" ] && kill $peer 2>/dev/null; rm -rf "$dir"' EXIT
fails=0
t() { tmux -L "$sock" "$@"; }
screen() { t capture-pane -p -t "$1"; }
# Waits up to 30 s for a line matching $2 in window $1.
wait_for() {
  for _ in $(seq 300); do screen "$1" | grep -qE -- "$2" && return 0; sleep 0.1; done
  return 1
}
ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
check() { # window, description, pattern that must show
  if wait_for "$1" "$3"; then ok "$2"; else fail "$2 (no '$3')"; screen "$1" | sed 's/^/  | /'; fi
}
# Waits up to 30 s for file $1 to hold $2 bytes.
wait_size() {
  for _ in $(seq 300); do [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}
same() { # description, expected file, actual file
  if cmp -s "$2" "$3"; then ok "$1"; else fail "$1"; echo "  expected: $(head -c 200 "$2" | od -c | head -3)"; echo "  got:      $(head -c 200 "$3" 2>/dev/null | od -c | head -3)"; fi
}

# Waits up to 30 s for the upper pane, its rows joined, to hold the text $1.
wait_received() {
  for _ in $(seq 300); do
    screen tv | sed -n '2,15{s/^│//;s/│ *$//;p}' | tr -d '\n' | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
# Waits until something listens on TCP port $1.
listening() {
  for _ in $(seq 300); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.1; done
  return 1
}

t new-session -d -s tv -x 100 -y 30 -c "$dir" "bash --norc --noprofile"
wait_for tv '[$#]$' || { echo "FAIL: the shell in tmux did not start"; exit 1; }
start() { # the program's line arguments
  rm -f "$dir/LOGFILE.TXT"
  t send-keys -t tv "clear; TERM=xterm-256color TOLVARN_BOARD='port0=pty:$link' $bin 300 5 0 $*; echo status=\$?" Enter
  wait_for tv "TOLVARN     v1.0" && [ -L "$link" ]
}
quit() {
  t send-keys -t tv M-x
  wait_for tv "^status=0" && ok "Alt-X ends it ($1)" || fail "Alt-X ($1)"
  [ -e "$link" ] || [ -L "$link" ] && fail "link left behind ($1)" || ok "link removed at exit ($1)"
}

# What the peer sends has no CR or LF, so the log holds it byte for byte.
for framing in "9600 n 8 1" "1200 e 7 2" "19200 e 7 1" "115200 o 8 1" "2400 n 5 2" "9600 n 5 1"; do
  if [ "${framing##* 5 *}" = "" ]; then
    # Five data bits carry only the low five bits: bytes 40-5F arrive as
    # 00-1F (J and M left out: the log writes LF and CR as records of their own).
    printf 'ABCDEFGHIKLNOPQRSTUVWXYZ[\\]^_@' > "$dir/to_tolvarn"
  else
    for i in 1 2; do printf 'The quick brown fox %d jumps over the lazy dog; 0123456789 ~!@#$%%^&*()_+ ' "$i"; done > "$dir/to_tolvarn"
  fi
  if ! start "$framing"; then fail "start at $framing"; screen tv | sed 's/^/  | /'; continue; fi
  t send-keys -t tv M-l
  check tv "at $framing the capture is on" "Alt L  Log ON"
  : > "$dir/from_tolvarn"
  socat GOPEN:"$link",rawer SYSTEM:"cat '$dir/to_tolvarn'; cat > '$dir/from_tolvarn'" &
  peer=$!
  # The whole text has come once its end shows: 1A-1F in the code page's
  # glyphs with five bits, else the second sentence whole.
  if [ "${framing##* 5 *}" = "" ]; then last="→←∟↔▲▼"; else last="fox 2 jumps over the lazy dog; 0123456789 ~!@#\$%^&*()_+"; fi
  wait_received "$last" || fail "at $framing the text did not all come"
  t send-keys -t tv M-l
  if [ "${framing##* 5 *}" = "" ]; then
    tr 'A-Z[\\]^_@' '\001-\037\000' < "$dir/to_tolvarn" > "$dir/expected"
  else
    cp "$dir/to_tolvarn" "$dir/expected"
  fi
  check tv "at $framing the capture is closed" "Alt L  Log OFF" # the file is complete
  same "at $framing the log holds what socat sent" "$dir/expected" "$dir/LOGFILE.TXT"
  if [ "${framing##* 5 *}" = "" ]; then
    # 01-05 in the code page's glyphs (then BEL sounds and BS steps back).
    check tv "at $framing the upper pane shows it" "│☺☻♥♦♣"
  else
    check tv "at $framing the upper pane shows it" "│The quick brown fox 1 jumps"
    typed="typed at $framing: ABC xyz 123 {|}"
    t send-keys -t tv -l "$typed"
    # The second Alt-L went out first: the program sends an extended key's 0 byte.
    printf '\0%s' "$typed" > "$dir/typed"
    wait_size "$dir/from_tolvarn" $((${#typed} + 1)) || true
    sleep 0.2
    same "at $framing socat received what was typed" "$dir/typed" "$dir/from_tolvarn"
  fi
  kill $peer 2>/dev/null; wait $peer 2>/dev/null; peer=""
  quit "$framing"
done

# A peer that goes away and a new one that comes: the program runs on.
start "9600 n 8 1" || fail "start for the second peer"
printf 'first' > "$dir/one"
socat -u OPEN:"$dir/one" GOPEN:"$link",rawer
check tv "the first peer's bytes show" "│first"
t send-keys -t tv -l "lost"
check tv "typed with no peer, sent" "│lost"
: > "$dir/from_tolvarn"
printf 'second' > "$dir/two"
socat GOPEN:"$link",rawer SYSTEM:"cat '$dir/two'; cat > '$dir/from_tolvarn'" &
peer=$!
check tv "a second peer is taken" "│firstsecond"
t send-keys -t tv -l "kept"
wait_size "$dir/from_tolvarn" 4 || true
sleep 0.2
printf 'kept' > "$dir/kept"
same "what was typed with no peer is lost, not kept for the next" "$dir/kept" "$dir/from_tolvarn"
kill $peer 2>/dev/null; wait $peer 2>/dev/null; peer=""
quit "peers coming and going"

# picocom on the link, typed at in a second window.
start "19200 n 8 1" || fail "start for picocom"
t new-window -d -n pico -c "$dir" "picocom -q -b 19200 --noreset '$link'"
check tv "picocom opened the link" "pty:.* peer open"
t send-keys -t pico -l "from picocom"
check tv "picocom's keys show in the upper pane" "│from picocom"
t send-keys -t tv -l "from tolvarn"
check pico "tolvarn's keys show in picocom" "^from tolvarn"
t send-keys -t pico C-a C-x
check tv "picocom closed the link" "pty:.* no peer"
t send-keys -t tv -l "!"
check tv "picocom gone, the program runs on" "│from tolvarn!"
quit "picocom"

# TCP: a listening port taking a peer, and a connection to a peer's port.
port=$((20000 + $$ % 20000))
for cable in "listen:$port" "tcp:127.0.0.1:$((port + 1))"; do
  rm -f "$dir/LOGFILE.TXT"
  : > "$dir/from_tolvarn"
  printf 'over tcp' > "$dir/net"
  if [ "${cable%%:*}" = tcp ]; then
    socat TCP-LISTEN:$((port + 1)),bind=127.0.0.1,reuseaddr SYSTEM:"sleep 1.5; cat '$dir/net'; cat > '$dir/from_tolvarn'" &
    peer=$!
    listening $((port + 1)) || fail "the tcp peer does not listen"
  fi
  t send-keys -t tv "clear; TERM=xterm-256color TOLVARN_BOARD='port0=$cable' $bin 300 5 0 9600 n 8 1; echo status=\$?" Enter
  wait_for tv "TOLVARN     v1.0" || fail "start with $cable"
  if [ "${cable%%:*}" = listen ]; then
    socat TCP:127.0.0.1:$port SYSTEM:"cat '$dir/net'; cat > '$dir/from_tolvarn'" &
    peer=$!
  fi
  check tv "$cable: the peer's bytes show" "│over tcp"
  t send-keys -t tv -l "back"
  wait_size "$dir/from_tolvarn" 4 || true
  printf 'back' > "$dir/back"
  same "$cable: the peer received what was typed" "$dir/back" "$dir/from_tolvarn"
  kill $peer 2>/dev/null; wait $peer 2>/dev/null; peer=""
  if [ "${cable%%:*}" = tcp ]; then
    # The peer goes away and comes back on its port a second later: tolvarn
    # calls it again by itself.
    sleep 1
    : > "$dir/from_tolvarn"
    printf 'again' > "$dir/again"
    socat TCP-LISTEN:$((port + 1)),bind=127.0.0.1,reuseaddr SYSTEM:"cat '$dir/again'; cat > '$dir/from_tolvarn'" &
    peer=$!
    check tv "$cable: the peer that came back is called again" "│over tcpagain"
    t send-keys -t tv -l "more"
    wait_size "$dir/from_tolvarn" 4 || true
    printf 'more' > "$dir/more"
    same "$cable: the peer called again received what was typed" "$dir/more" "$dir/from_tolvarn"
    kill $peer 2>/dev/null; wait $peer 2>/dev/null; peer=""
  fi
  t send-keys -t tv M-x
  wait_for tv "^status=0" && ok "Alt-X ends it ($cable)" || fail "Alt-X ($cable)"
done

# A serial port is one program's at a time: a second tolvarn on the device
# the first holds is refused before it starts, naming the device and the
# program that holds it; once the first has ended, the device can be had
# again.
socat PTY,link="$dir/ttyV0",rawer PTY,link="$dir/ttyV1",rawer &
peer=$!
for _ in $(seq 300); do [ -e "$dir/ttyV0" ] && break; sleep 0.1; done
t send-keys -t tv "clear; TERM=xterm-256color TOLVARN_BOARD='port0=tty:$dir/ttyV0' $bin 300 5 0 9600 n 8 1; echo status=\$?" Enter
if wait_for tv "TOLVARN     v1.0"; then
  TOLVARN_BOARD="port0=tty:$dir/ttyV0" timeout 10 "$bin" 300 5 0 9600 n 8 1 </dev/null >/dev/null 2>"$dir/second.err"
  status=$?
  if [ $status -eq 2 ] && grep -qE "$dir/ttyV0 is in use: tolvarn \(process [0-9]+\) holds its lock" "$dir/second.err"; then
    ok "a second tolvarn on a held tty is refused, naming it and its holder"
  else
    fail "second tolvarn on a held tty: status $status, $(cat "$dir/second.err")"
  fi
  t send-keys -t tv M-x
  wait_for tv "^status=0" || fail "Alt-X (tty)"
  TOLVARN_BOARD="port0=tty:$dir/ttyV0" timeout 2 "$bin" 300 5 0 9600 n 8 1 </dev/null >/dev/null 2>"$dir/third.err"
  status=$?
  [ $status -ne 2 ] && ok "the tty is free again once tolvarn has ended" ||
    fail "the tty stays locked after tolvarn ended: $(cat "$dir/third.err")"
else
  fail "start on a tty"
fi
kill $peer 2>/dev/null; wait $peer 2>/dev/null; peer=""

[ "$fails" -eq 0 ] && echo "all passed" || echo "$fails failed"
exit $(( fails > 0 ))
