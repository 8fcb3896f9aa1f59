#!/usr/bin/env bash
# tolvarn with no terminal at all (a service, setsid): the line is served,
# and each stop signal ends the program through Alt-X's closing sequence,
# status 0, the pins dropped and the pty's link removed.
# Usage: headless.sh PATH_TO_TOLVARN
# With COM=PATH_TO_TOLVARN.COM, PATH_TO_TOLVARN is tolvarn386, which runs the
# DOS binary itself on the emulated 386.
set -uo pipefail
bin=$(realpath "$1")
[ -n "${COM:-}" ] && bin="$bin $(realpath "$COM")"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
for tool in python3 setsid; do command -v $tool >/dev/null || { echo "$tool missing"; exit 77; }; done
dir=$(mktemp -d)
link="$dir/ttyS0"
hp=""
trap '[ -n "$hp" ] && kill "$hp" 2>/dev/null; rm -rf "$dir"' EXIT
fails=0
ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }

for sig in TERM HUP INT QUIT; do
  rm -f "$dir/h.out" "$dir/h.err" "$link"
  # $bin unquoted: with COM it is the runner and the program.
  # shellcheck disable=SC2086
  (cd "$dir" && exec setsid env TOLVARN_BOARD="port0=pty:$link" $bin 300 5 0 9600 n 8 1 \
    </dev/null >"$dir/h.out" 2>"$dir/h.err") &
  hp=$!
  for _ in $(seq 300); do [ -L "$link" ] && grep -q BASEADDR "$dir/h.out" && break; sleep 0.1; done
  sleep 0.6 # the frame is up
  # The signal comes once the program has taken the peer's bytes: none wait
  # in the pty's queue any more.
  python3 - "$link" <<'PY' || fail "no terminal, SIG$sig: the bytes sent were not taken"
import fcntl, os, struct, sys, termios, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
os.write(fd, b"no terminal")
end = time.monotonic() + 30
while struct.unpack("i", fcntl.ioctl(fd, termios.TIOCOUTQ, b"\0" * 4))[0]:
    if time.monotonic() > end:
        sys.exit(1)
    time.sleep(0.02)
PY
  kill -"$sig" "$hp"
  st=timeout
  for _ in $(seq 300); do kill -0 "$hp" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$hp" 2>/dev/null; then kill -KILL "$hp"; wait "$hp" 2>/dev/null; else wait "$hp"; st=$?; fi
  hp=""
  [ "$st" = 0 ] && ok "no terminal, SIG$sig: status 0" || fail "no terminal, SIG$sig: status $st"
  grep -q "RTS off DTR off" "$dir/h.err" && ok "no terminal, SIG$sig: the closing sequence's pins" ||
    fail "no terminal, SIG$sig: stderr $(cat "$dir/h.err")"
  [ -L "$link" ] && fail "no terminal, SIG$sig: link left" || ok "no terminal, SIG$sig: link removed"
done

[ "$fails" -eq 0 ] && echo "all passed" || echo "$fails failed"
exit $((fails > 0))
