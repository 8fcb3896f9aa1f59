#!/usr/bin/env bash
# What an idle tolvarn costs the host: it runs in tmux with port 0 wired to a
# pseudo-terminal (a peer holding it open) and nothing is typed or sent;
# utime + stime over 10 s, as a share of one core.
# Usage: idle.sh [PATH_TO_TOLVARN] [SECONDS]
#        COM=PATH_TO_TOLVARN.COM idle.sh PATH_TO_TOLVARN386 [SECONDS]  (the .COM on the 386)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$top/build/run/tolvarn}")
secs=${2:-10}
sock="tolvarn-idle-$$"
dir=$(mktemp -d)
peer=""
trap 'tmux -L "$sock" kill-server 2>/dev/null; [ -n "$peer" ] && kill "$peer" 2>/dev/null; rm -rf "$dir"' EXIT
tmux -L "$sock" new-session -d -s idle -x 100 -y 30 -c "$dir" \
  "env TERM=xterm-256color TOLVARN_BOARD='${BOARD:-port0=pty:$dir/ttyS0}' $bin ${COM:-} 300 5 0 9600 n 8 1"
for _ in $(seq 100); do [ -L "$dir/ttyS0" ] && break; [ -n "${BOARD:-}" ] && break; sleep 0.1; done
# A peer that holds the line open and sends nothing.
[ -L "$dir/ttyS0" ] && { sleep 1000 <"$dir/ttyS0" >/dev/null & peer=$!; }

pane=$(tmux -L "$sock" display -p -t idle '#{pane_pid}')
pid=$pane
case "$(cat /proc/$pid/comm)" in tolvarn*) ;; *) pid=$(pgrep -P "$pane" tolvarn) ;; esac
sleep 1 # past start-up
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# The scheduler's own count of the time on a CPU, in ns, over every thread:
# exact, where utime and stime are sampled at the kernel's tick and a
# program that wakes 18 times a second for microseconds is charged in
# whole ticks or not at all.
run_ns() { cat /proc/$pid/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { print n + 0 }'; }
split() { awk '{print "utime", $14, "stime", $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
a=$(ticks) na=$(run_ns)
sleep "$secs"
b=$(ticks) nb=$(run_ns)
[ -n "${SPLIT:-}" ] && split
if [ "$nb" -gt 0 ]; then
  awk -v n=$((nb - na)) -v t=$((b - a)) -v s="$secs" \
    'BEGIN { printf "idle CPU: %.2f%% of one core over %d s (%.1f ms on a CPU; %d ticks)\n", 100 * n / 1e9 / s, s, n / 1e6, t }'
else
  awk -v t=$((b - a)) -v hz="$hz" -v s="$secs" \
    'BEGIN { printf "idle CPU: %.2f%% of one core over %d s (%d ticks)\n", 100 * t / hz / s, s, t }'
fi
