#!/usr/bin/env bash
# A long flood at 1228800 bit/s with the capture on: tolvarn in tmux, port 0
# wired to a pseudo-terminal whose peer writes as fast as the line takes it
# (random bytes, so BELs, CRs and every other value among them). Prints the
# resident set and the open descriptors every INTERVAL seconds, then the
# growth from the first sample (taken once start-up is over) to the largest.
# Usage: soak.sh [PATH_TO_TOLVARN] [SECONDS (600)] [random|bel] [INTERVAL (30)]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$top/build/bench/tolvarn}")
secs=${2:-600}
kind=${3:-random}
every=${4:-30}
sock="tolvarn-soak-$$"
dir=$(mktemp -d)
feeder=""
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
tmux -L "$sock" new-session -d -s soak -x 100 -y 30 -c "$dir" \
  "env TERM=xterm-256color TOLVARN_BOARD='port0=pty:$dir/ttyS0' $bin 300 5 0 1228800 n 8 1"
for _ in $(seq 100); do [ -L "$dir/ttyS0" ] && break; sleep 0.1; done
[ -L "$dir/ttyS0" ] || { echo "tolvarn did not start" >&2; exit 1; }
# env execs the program: the pane's process is tolvarn itself.
pid=$(tmux -L "$sock" display -p -t soak '#{pane_pid}')
sleep 0.5
tmux -L "$sock" send-keys -t soak M-l # the capture on
python3 - "$dir/ttyS0" "$kind" <<'PY' &
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NOCTTY)
block = b"\a" * 4096 if sys.argv[2] == "bel" else None
while True:
    os.write(fd, block or os.urandom(4096))
PY
feeder=$!
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
fds() { ls "/proc/$pid/fd" | wc -l; }
sleep 2 # the screen, the buffers and the log's first blocks settle
first_rss=$(rss) first_fds=$(fds) max_rss=$first_rss max_fds=$first_fds
printf '%8s %10s %6s %12s\n' seconds "RSS KiB" fds "log bytes"
printf '%8d %10d %6d %12d\n' 0 "$first_rss" "$first_fds" "$(stat -c %s "$dir/LOGFILE.TXT")"
for ((t = every; t <= secs; t += every)); do
  sleep "$every"
  r=$(rss) f=$(fds)
  ((r > max_rss)) && max_rss=$r
  ((f > max_fds)) && max_fds=$f
  printf '%8d %10d %6d %12d\n' "$t" "$r" "$f" "$(stat -c %s "$dir/LOGFILE.TXT")"
done
echo "soak ($kind, $secs s at 1228800 with the capture on): RSS $first_rss -> max $max_rss KiB" \
  "(+$((max_rss - first_rss)) KiB), descriptors $first_fds -> max $max_fds"
