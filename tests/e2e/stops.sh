#!/usr/bin/env bash
# A program that never gives the PC back still ends: each stop signal types
# Alt-X, and a second later, the program not having ended, the run stops
# with status 3 and the reason, the terminal given back in its modes.
# Usage: stops.sh PATH_TO_TOLVARN386 DIR_OF_TEST_COMS
# (the native build runs only TOLVARN itself, which no input wedges: its
# waits all make platform calls, where the same deadline is looked at)
set -uo pipefail
bin=$(realpath "$1")
coms=$(realpath "$2")
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
for tool in tmux setsid python3; do command -v $tool >/dev/null || { echo "$tool missing"; exit 77; }; done
sock="tolvarn-stops-$$"
dir=$(mktemp -d)
hp=""
trap 'tmux -L "$sock" kill-server 2>/dev/null; [ -n "$hp" ] && kill -KILL "$hp" 2>/dev/null; rm -rf "$dir"' EXIT
fails=0
ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
t() { tmux -L "$sock" "$@"; }
now_ms() { python3 -c 'import time; print(int(time.monotonic() * 1000))'; }
# Waits up to $2 tenths of a second for process $1 to be gone.
wait_gone() { for _ in $(seq "$2"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }

t new-session -d -s e2e -x 100 -y 30 -c "$dir" "env TERM=xterm-256color PS1='$ ' bash --norc --noprofile"
for _ in $(seq 300); do t capture-pane -p -t e2e | grep -q '^\$' && break; sleep 0.1; done

# Each case: the program, the signal, and whether it runs in the terminal.
# Seconds allowed from the signal to the end: the deadline's one and room
# for a busy host.
allowed_ms=6000
case_stop() {
  local com=$1 sig=$2 where=$3 c="$1, SIG$2, $3"
  rm -f "$dir/status" "$dir/err" "$dir/modes.before" "$dir/modes.after" "$dir/pid"
  if [ "$where" = terminal ]; then
    t send-keys -t e2e "clear; stty -g > modes.before; (echo \$BASHPID > pid; exec $bin $coms/$com.com 2> err); echo \$? > status; stty -g > modes.after" Enter
    for _ in $(seq 300); do [ -s "$dir/pid" ] && break; sleep 0.1; done
    hp=$(cat "$dir/pid" 2>/dev/null)
  else
    (cd "$dir" && exec setsid $bin "$coms/$com.com" </dev/null >/dev/null 2>"$dir/err") &
    hp=$!
  fi
  [ -n "$hp" ] || { fail "$c: did not start"; return; }
  sleep 0.5 # well into the loop
  kill -0 "$hp" 2>/dev/null || { fail "$c: ended before the signal: $(cat "$dir/err")"; hp=""; return; }
  local from st elapsed
  from=$(now_ms)
  kill -"$sig" "$hp"
  if ! wait_gone "$hp" $((allowed_ms / 100 + 50)); then
    fail "$c: still running long after SIG$sig"; kill -KILL "$hp"; hp=""; return
  fi
  elapsed=$(($(now_ms) - from))
  if [ "$where" = terminal ]; then
    for _ in $(seq 100); do [ -s "$dir/status" ] && break; sleep 0.1; done
    st=$(cat "$dir/status" 2>/dev/null)
  else
    wait "$hp"; st=$?
  fi
  hp=""
  [ "$elapsed" -ge 900 ] && [ "$elapsed" -le "$allowed_ms" ] &&
    ok "$c: ended ${elapsed} ms after the signal" || fail "$c: ended ${elapsed} ms after the signal"
  [ "$st" = 3 ] && ok "$c: status 3" || fail "$c: status '$st'"
  grep -q "the program did not end within a second of SIG$sig" "$dir/err" && ok "$c: the reason" ||
    fail "$c: stderr '$(cat "$dir/err")'"
  if [ "$where" = terminal ]; then
    for _ in $(seq 100); do [ -s "$dir/modes.after" ] && break; sleep 0.1; done
    cmp -s "$dir/modes.before" "$dir/modes.after" && ok "$c: the terminal's modes back" ||
      fail "$c: modes $(cat "$dir/modes.before") then $(cat "$dir/modes.after")"
  fi
}

for case in "spin TERM terminal" "spincli TERM terminal" "spincli HUP terminal" \
  "spin INT headless" "spincli QUIT headless" "spincli TERM headless"; do
  # shellcheck disable=SC2086
  case_stop $case
done

[ "$fails" -eq 0 ] && echo "all passed" || echo "$fails failed"
exit $((fails > 0))
