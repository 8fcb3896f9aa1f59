#!/usr/bin/env bash
# The host's ends of a run, one table of cases, in a real terminal (tmux):
# a pty peer that stops reading holds the transmitter back and loses nothing
# of a paste; a standard output closed early is no end of the run; one
# tolvarn per pty: link; the board check's hint on a line of its own.
# Usage: lines.sh PATH_TO_TOLVARN [PATTERN: only the cases whose row matches]
# With COM=PATH_TO_TOLVARN.COM, PATH_TO_TOLVARN is tolvarn386, which runs the
# DOS binary itself on the emulated 386.
set -uo pipefail
bin=$(realpath "$1")
prog=$(basename "$bin")
[ -n "${COM:-}" ] && bin="$bin $(realpath "$COM")"
. "$(dirname "$0")/lib.sh"
e2e_start lines tmux socat python3
screen() { t capture-pane -p -t tv; }
# Waits up to $2 tenths of a second for a line matching $1.
wait_for() {
  for _ in $(seq "${2:-100}"); do screen | grep -qE -- "$1" && return 0; sleep 0.1; done
  return 1
}
check() { # description, pattern that must show
  if wait_for "$2"; then ok "$1"; else fail "$1 (no '$2')"; screen | sed 's/^/  | /'; fi
}
# Waits up to 20 s for file $1 to hold $2 bytes.
wait_size() {
  for _ in $(seq 200); do [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}

# A peer on a pty link: `peer.py LINK OUT GO` opens LINK raw, reads nothing
# until the file GO exists, then appends all it reads to OUT until killed.
# `peer.py --room` prints how many bytes, written one at a time, a pty takes
# for a reader that reads nothing.
cat > "$dir/peer.py" <<'PY'
import os, pty, sys, time, tty, fcntl
if sys.argv[1] == "--room":
    m, s = pty.openpty(); tty.setraw(s)
    fcntl.fcntl(m, fcntl.F_SETFL, os.O_NONBLOCK)
    n = 0
    try:
        while True: n += os.write(m, b"x")
    except BlockingIOError: pass
    print(n); sys.exit(0)
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
while not os.path.exists(sys.argv[3]): time.sleep(0.05)
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        b = os.read(fd, 4096)
        if not b: time.sleep(0.01)
        out.write(b)
PY

t new-session -d -s tv -x 100 -y 30 -c "$dir" "bash --norc --noprofile"
t set -g monitor-bell on
t set -g bell-action any
t set-hook -g alert-bell "run-shell 'echo >> $dir/bells'"
sleep 0.3
# Runs the program in the window; $1 the shell text around it ("%" is the
# program), the rest its arguments.
run_in_window() {
  local around=$1; shift
  local cmd="TERM=xterm-256color $bin $*"
  t send-keys -t tv "clear; ${around//%/$cmd}" Enter
}
start() { # TOLVARN_BOARD, the line arguments
  local board=$1; shift
  run_in_window "TOLVARN_BOARD='$board' %; echo status=\$?" 300 5 0 "$@"
  wait_for "TOLVARN     v1.0" 150
}
quit() {
  t send-keys -t tv M-x
  wait_for "^status=0" 150 && ok "$1: Alt-X ends it, status 0" || { fail "$1: Alt-X"; screen | sed 's/^/  | /'; }
}

# 1. A peer that stops reading: the pty's kernel buffer fills, the chip's
# transmitter waits, and the keys typed meanwhile wait in the program's
# queue. Once the peer reads again, it gets the paste whole, in order, with
# no beep. The paste is what the pty holds and 100 more.
case_held() {
  local c="a peer that stops reading, then reads"
  rm -f "$link" "$dir/go" "$dir/bells"
  : > "$dir/got"
  start "port0=pty:$link" 115200 n 8 1 || { fail "$c: start"; return; }
  python3 "$dir/peer.py" "$link" "$dir/got" "$dir/go" &
  pids+=($!)
  sleep 0.5
  local keys=$(($(python3 "$dir/peer.py" --room) + 100))
  # Printable keys; ';' and '\' are left out, tmux reads them specially.
  perl -e 'print join "", map { my $k = 32 + $_ % 93; chr($k >= 59 ? ($k >= 91 ? $k + 2 : $k + 1) : $k) } 0 .. '$((keys - 1)) > "$dir/paste"
  # In pieces: tmux takes a command of a few thousand keys at most.
  local at
  for ((at = 0; at < keys; at += 5000)); do
    t send-keys -t tv -l "$(tail -c +$((at + 1)) "$dir/paste" | head -c 5000)"
  done
  # The screen still for a second: everything the line took has gone, the
  # rest waits for the peer.
  local last="" now
  for _ in $(seq 60); do
    sleep 1
    now=$(screen | md5sum)
    [ "$now" = "$last" ] && break
    last=$now
  done
  touch "$dir/go"
  wait_size "$dir/got" "$keys" || true
  sleep 0.5
  cmp -s "$dir/got" "$dir/paste" && ok "$c: the peer got all $keys keys, in order" ||
    fail "$c: the peer got $(stat -c %s "$dir/got") of $keys keys, or not in order"
  [ -s "$dir/bells" ] && fail "$c: a bell" || ok "$c: no bell"
  kill "${pids[-1]}" 2>/dev/null
  quit "$c"
}

# 2. Standard output closed early (a pipe whose reader has ended, or closed
# from the start): the program's writes to it fail quietly, and it runs on.
case_stdout() {
  local c="standard output $1"
  run_in_window "$2; echo status=\${PIPESTATUS[0]}" 300 5 0 9600 n 8 1
  check "$c: the screen is drawn" "TOLVARN     v1.0"
  sleep 0.5
  quit "$c"
}

# 3. One run per pty: link. A second one on the first's link is refused,
# naming the first; the first's link is left alone and still works.
case_two() {
  local c="two runs on one link"
  rm -f "$link"
  start "port0=pty:$link" 9600 n 8 1 || { fail "$c: start"; return; }
  local first=$(readlink "$link")
  TOLVARN_BOARD="port0=pty:$link" timeout 20 $bin 300 5 0 9600 n 8 1 </dev/null >/dev/null 2>"$dir/second.err"
  local status=$?
  if [ $status -eq 2 ] && grep -qE "pty:$link is in use by $prog \(process [0-9]+\)" "$dir/second.err"; then
    ok "$c: the second is refused, status 2, naming the first"
  else
    fail "$c: the second: status $status, $(head -c 300 "$dir/second.err")"
  fi
  [ "$(readlink "$link")" = "$first" ] && ok "$c: the first's link is untouched" || fail "$c: the link now leads to $(readlink "$link")"
  : > "$dir/got"
  printf 'still here' > "$dir/hello"
  socat GOPEN:"$link",rawer SYSTEM:"cat '$dir/hello'; cat > '$dir/got'" &
  pids+=($!)
  check "$c: a peer on the link reaches the first" "│still here"
  t send-keys -t tv -l "and back"
  wait_size "$dir/got" 8 || true
  [ "$(cat "$dir/got")" = "and back" ] && ok "$c: the first reaches the peer" || fail "$c: the peer got '$(cat "$dir/got")'"
  kill "${pids[-1]}" 2>/dev/null
  quit "$c"
  [ -L "$link" ] && fail "$c: link left behind" || ok "$c: the first removes its link at the end"
}

# 4. A link a killed run left, to a pseudo-terminal that is gone, is replaced.
case_stale() {
  local c="a stale link"
  local n=900
  while [ -e "/dev/pts/$n" ]; do n=$((n + 1)); done
  rm -f "$link"
  ln -s "/dev/pts/$n" "$link"
  start "port0=pty:$link" 9600 n 8 1 || { fail "$c: start"; screen | sed 's/^/  | /'; return; }
  [ "$(readlink "$link")" != "/dev/pts/$n" ] && ok "$c: replaced" || fail "$c: not replaced"
  printf 'new link' > "$dir/hello"
  socat -u OPEN:"$dir/hello" GOPEN:"$link",rawer
  check "$c: a peer on the new link reaches the program" "│new link"
  quit "$c"
}

# 5. No board at the address typed: the program's message has no end of
# line; the hint starts on a line of its own wherever the two meet.
case_hint() {
  local c="the hint, $1"
  run_in_window "env -u TOLVARN_BOARD $2; echo status=\$?" 2e0 10 1 9600 n 8 1
  if wait_for "^status=" 150; then
    if screen | grep -qE '^tolvarn: the emulated board is at 300 \(TOLVARN_BOARD is not set\)'; then
      ok "$c: on a line of its own"
    else
      fail "$c: not on a line of its own"; screen | sed 's/^/  | /'
    fi
    [ "$3" = "" ] || { screen | grep -qE "$3" && ok "$c: the message ends its line" || fail "$c: no '$3'"; }
  else
    fail "$c: no end"; screen | sed 's/^/  | /'
  fi
}

e2e_cases "${2:-.}" case_held "case_stdout 'read by a pipe that ends' '% | true'" \
  "case_stdout 'closed' '% >&-'" case_two case_stale \
  "case_hint 'on the terminal' '%' 'address 2E0!$'" \
  "case_hint 'output to nowhere' '% >/dev/null' ''" \
  "case_hint 'both into a pipe' '% 2>&1 | cat' 'address 2E0!$'"
