#!/usr/bin/env bash
# Pastes in a real terminal (tmux, which brackets a paste for a program that
# asks): a pasted text reaches the line whole, ESC x and the like in it being
# bytes and no command keys, before and after Alt-D's shell; the terminal
# brackets no paste in that shell nor once the program has ended.
# Usage: paste.sh PATH_TO_TOLVARN, or paste.sh PATH_TO_TOLVARN386 PATH_TO_TOLVARN.COM
set -uo pipefail
bin=$(realpath "$1")
[ $# -ge 2 ] && bin="$bin $(realpath "$2")"
. "$(dirname "$0")/lib.sh"
e2e_start paste tmux socat od
screen() { t capture-pane -p -t pv; }
# Waits up to 10 s for a line matching $1 on the screen.
wait_for() {
  for _ in $(seq 100); do screen | grep -qE -- "$1" && return 0; sleep 0.1; done
  return 1
}
check() { # description, pattern that must show
  if wait_for "$2"; then ok "$1"; else fail "$1 (no '$2')"; screen | sed 's/^/  | /'; fi
}
size() { stat -c %s "$dir/got" 2>/dev/null || echo 0; }
paste() { # text: pasted as tmux pastes a selection, bracketed when the program asks
  t set-buffer -b p -- "$1"
  t paste-buffer -p -r -b p -t pv
}

printf '#!/bin/sh\nPS1="shell> " exec sh -i\n' > "$dir/shell"
chmod +x "$dir/shell"
t new-session -d -s pv -x 100 -y 30 -c "$dir" "env TERM=xterm-256color SHELL=$dir/shell PS1='$ ' bash --norc --noprofile"
wait_for '^\$' || true # the shell's prompt

# After the program, cat shows what a paste brings: markers there would mean
# the program left the terminal's paste mode on.
t send-keys -t pv "clear; TOLVARN_BOARD='port0=pty:$link' $bin 300 5 0 9600 n 8 1; echo status=\$?; cat -v" Enter
check "the frame" "TOLVARN     v1.0"
socat -u GOPEN:"$link",rawer CREATE:"$dir/got" &
pids+=($!)
for _ in $(seq 50); do [ -e "$dir/got" ] && break; sleep 0.1; done

# Each text is pasted and must reach the peer byte for byte, the program
# running on (an Alt-X, Alt-D or Alt-T taken from it would show).
cases=(
  "ESC x|one"$'\033'"xtwo|6f6e651b7874776f"
  "ESC d and ESC t|"$'\033'"d"$'\033'"t.|1b641b742e"
  "arrows and a function key|"$'\033[A\033OB\033[11~'"|1b5b411b4f421b5b31317e"
  "a broken end marker and Enter|"$'\033[20x\r'"end|1b5b3230780d656e64"
)
run_cases() { # when
  local entry name text want before got
  for entry in "${cases[@]}"; do
    IFS='|' read -r name text want <<<"$entry"
    before=$(size)
    paste "$text"
    for _ in $(seq 100); do [ $(($(size) - before)) -ge $((${#want} / 2)) ] && break; sleep 0.1; done
    got=$(tail -c +$((before + 1)) "$dir/got" | od -An -tx1 | tr -d ' \n')
    # (bytes beyond these would show in the next case's)
    [ "$got" = "$want" ] && ok "$1: $name pasted reaches the line whole" || fail "$1: $name pasted sent '$got', not '$want'"
    if screen | grep -qE "^status=|^shell> " || ! screen | grep -q "TOLVARN     v1.0"; then
      fail "$1: $name pasted took a command key"; screen | sed 's/^/  | /'
    fi
  done
}
run_cases "at the start"

# In Alt-D's shell the terminal brackets nothing; back from it, it does again.
t send-keys -t pv M-d
check "Alt-D opens the shell" "^shell> *$"
t send-keys -t pv "cat -v" Enter
paste $'in the shell\n'
check "in the shell a paste comes without markers" "^in the shell$"
t send-keys -t pv C-d
t send-keys -t pv "exit" Enter
check "exit comes back to the frame" "Alt X  eXit      Alt D  Dos Shell"
run_cases "after the shell"

t send-keys -t pv M-x
check "Alt-X ends it" "^status=0"
paste $'after the end\n'
check "after the end a paste comes without markers" "^after the end$"
t send-keys -t pv C-d

[ "$fails" -eq 0 ] && echo "all passed" || echo "$fails failed"
exit $((fails > 0))
