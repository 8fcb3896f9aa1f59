#!/usr/bin/env bash
# tolvarn in a real terminal (tmux): what stays in the terminal, the full
# screen, typing through the loopback plug, Alt-T, Alt-X, and SIGTERM.
# Usage: terminal.sh PATH_TO_TOLVARN, or terminal.sh PATH_TO_TOLVARN386 PATH_TO_TOLVARN.COM
# to run the DOS binary itself on the emulated 386.
set -uo pipefail
bin=$(realpath "$1")
[ $# -ge 2 ] && bin="$bin $(realpath "$2")"
command -v tmux >/dev/null || { echo "tmux missing"; exit 77; }
sock="tolvarn-e2e-$$"
dir=$(mktemp -d)
trap 'tmux -L "$sock" kill-server 2>/dev/null; rm -rf "$dir"' EXIT
fails=0
t() { tmux -L "$sock" "$@"; }
screen() { t capture-pane -p -t e2e; }
# Waits up to 30 s for a line matching $1 on the screen.
wait_for() {
  for _ in $(seq 300); do screen | grep -qE -- "$1" && return 0; sleep 0.1; done
  return 1
}
check() { # description, then a pattern that must show
  if wait_for "$2"; then echo "ok: $1"; else echo "FAIL: $1 (no '$2')"; screen | sed 's/^/  | /'; fails=$((fails + 1)); fi
}

printf '#!/bin/sh\nPS1="shell> " exec sh -i\n' > "$dir/shell"
chmod +x "$dir/shell"
t new-session -d -s e2e -x 100 -y 30 -c "$dir" "env TERM=xterm-256color SHELL=$dir/shell PS1='$ ' bash --norc --noprofile"
wait_for '^\$' || { echo "FAIL: the shell in tmux did not start"; exit 1; }

t send-keys -t e2e "$bin; echo status=\$?" Enter
check "usage text stays in the terminal" "^<stop> = <1\|2>"
check "usage ends with status 0" "^status=0"

t send-keys -t e2e "clear; TOLVARN_BOARD=base=none $bin 300 5 0 9600 n 8 1; s=\$?; echo; echo status=\$s" Enter
check "board-not-found message" "SCC board not found at address 300!"
check "board-not-found status" "^status=1"

t send-keys -t e2e "clear; $bin 300 5 0 9600 n 8 1; s=\$?; echo; echo status=\$s" Enter
check "summary and BASEADDR before the screen is taken" "SCC0    9600    N   8   1   BASEADDR= 302"
check "the frame" "TOLVARN     v1.0"
check "the key help" "Alt X  eXit      Alt D  Dos Shell     Alt T  TX/RX    Alt L  Log"
t send-keys -t e2e "hello"
check "echo in the lower pane and loopback in the upper" "│hello"
# The loopback copy lands a frame after the echo at the earliest.
for _ in $(seq 300); do
  n=$(screen | grep -c "│hello")
  [ "$n" -ge 2 ] && break
  sleep 0.1
done
if [ "$n" -ge 2 ]; then echo "ok: both panes show it"; else echo "FAIL: both panes ($n)"; fails=$((fails + 1)); fi
t send-keys -t e2e M-t
red=0
for _ in $(seq 300); do
  t capture-pane -p -e -t e2e | grep "├" | grep -qE $'\e\\[(38;5;9|91|31|1;31)m' && { red=1; break; }
  sleep 0.1
done
if [ $red = 1 ]; then
  echo "ok: separator red with RTS on"
else
  echo "FAIL: separator colour"; t capture-pane -p -e -t e2e | grep "├" | cat -v | head -2; fails=$((fails + 1))
fi
t send-keys -t e2e M-d
check "Alt-D opens the user's shell" "^shell> *$"
t send-keys -t e2e "echo inside; exit" Enter
check "exit comes back to the frame" "TOLVARN     v1.0"
check "the panes as they were" "│hello"
t send-keys -t e2e M-x
check "Alt-X ends it and the terminal is back" "^status=0"
check "the summary is still in the terminal" "BASEADDR= 302"
t send-keys -t e2e "stty -a | tr ' ' '\n' | grep -xE -- '-?(icanon|echo)' | tr '\n' ' '; echo" Enter
check "tty modes restored" "^icanon echo"

for sig in TERM HUP INT; do
  t send-keys -t e2e "clear; $bin 300 5 0 9600 n 8 1; s=\$?; echo; echo status=\$s" Enter
  wait_for "TOLVARN     v1.0" || true
  shell_pid=$(t display -p -t e2e '#{pane_pid}')
  kill -"$sig" "$(pgrep -P "$shell_pid" tolvarn)"
  check "SIG$sig closes through the program's own path" "^status=0"
done

[ "$fails" -eq 0 ] && echo "all passed" || echo "$fails failed"
exit $(( fails > 0 ))
