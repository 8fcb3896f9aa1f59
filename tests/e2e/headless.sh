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
for tool in socat setsid; do command -v $tool >/dev/null || { echo "$tool missing"; exit 77; }; done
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
  for _ in $(seq 100); do [ -L "$link" ] && grep -q BASEADDR "$dir/h.out" && break; sleep 0.1; done
  sleep 0.6 # the frame and the receive interrupt are up
  printf 'no terminal' | socat -u - GOPEN:"$link",rawer
  sleep 0.3
  kill -"$sig" "$hp"
  st=timeout
  for _ in $(seq 100); do kill -0 "$hp" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$hp" 2>/dev/null; then kill -KILL "$hp"; wait "$hp" 2>/dev/null; else wait "$hp"; st=$?; fi
  hp=""
  [ "$st" = 0 ] && ok "no terminal, SIG$sig: status 0" || fail "no terminal, SIG$sig: status $st"
  grep -q "RTS off DTR off" "$dir/h.err" && ok "no terminal, SIG$sig: the closing sequence's pins" ||
    fail "no terminal, SIG$sig: stderr $(cat "$dir/h.err")"
  [ -L "$link" ] && fail "no terminal, SIG$sig: link left" || ok "no terminal, SIG$sig: link removed"
done

[ "$fails" -eq 0 ] && echo "all passed" || echo "$fails failed"
exit $((fails > 0))
