#!/usr/bin/env bash
# The full screen drawn frame by frame from what changed shows in a real
# terminal (tmux) what it shows drawn whole: after each kind of traffic
# received into the upper pane, the PC's 25 rows (glyphs and colours) are
# captured, then Alt-D's shell and its exit make the program draw them whole,
# and the two captures must agree.
# Usage: termbytes.sh PATH_TO_TOLVARN, or termbytes.sh PATH_TO_TOLVARN386 PATH_TO_TOLVARN.COM
set -uo pipefail
bin=$(realpath "$1")
[ $# -ge 2 ] && bin="$bin $(realpath "$2")"
. "$(dirname "$0")/lib.sh"
e2e_start termbytes tmux python3 stty
# The PC's 25 rows as they look: each cell's glyph and background, and the
# foreground and boldness of all but blanks (whose colour shows nothing).
look='import re,sys
fg = bg = "d"; bold = False  # a line goes on in the pen the last one left
for line in sys.stdin.read().split("\n"):
    out = []
    for m in re.finditer(r"\x1b\[([0-9;]*)m|(.)", line):
        if m.group(2) is not None:
            g = m.group(2)
            out.append(g + "/" + bg + ("" if g == " " else "/" + fg + ("b" if bold else "")))
            continue
        p = [int(x) if x else 0 for x in m.group(1).split(";")]
        i = 0
        while i < len(p):
            a = p[i]
            if a == 0: fg = bg = "d"; bold = False
            elif a == 1: bold = True
            elif a == 22: bold = False
            elif a in (38, 48) and i + 2 < len(p) and p[i + 1] == 5:
                if a == 38: fg = str(p[i + 2])
                else: bg = str(p[i + 2])
                i += 2
            elif 30 <= a <= 37: fg = str(a - 30)
            elif 90 <= a <= 97: fg = str(a - 82)
            elif a == 39: fg = "d"
            elif 40 <= a <= 47: bg = str(a - 40)
            elif 100 <= a <= 107: bg = str(a - 92)
            elif a == 49: bg = "d"
            i += 1
    print("\t".join(out))'
# The first cells where two looks differ.
cells_apart='import sys
for n, (x, y) in enumerate(zip(sys.argv[1].split("\n"), sys.argv[2].split("\n"))):
    for c, (p, q) in enumerate(zip(x.split("\t"), y.split("\t"))):
        if p != q: print(f"row {n + 1} column {c + 1}: {p!r} drawn, {q!r} whole")'
rows() { t capture-pane -e -p -t tb -S 0 -E 24 | python3 -c "$look"; }
# Waits up to 30 s for a line matching $1 on the screen.
wait_for() {
  for _ in $(seq 300); do t capture-pane -p -t tb | grep -qE -- "$1" && return 0; sleep 0.1; done
  return 1
}

printf '#!/bin/sh\nPS1="shell> " exec sh -i\n' > "$dir/shell"
chmod +x "$dir/shell"
t new-session -d -s tb -x 100 -y 30 -c "$dir" "env TERM=xterm-256color SHELL=$dir/shell PS1='$ ' bash --norc --noprofile"
wait_for '^\$' || { fail "the shell in tmux did not start"; exit 1; }
t send-keys -t tb "clear; TOLVARN_BOARD='port0=pty:$link' $bin 300 5 0 115200 n 8 1" Enter
wait_for "TOLVARN     v1.0" || { fail "the frame"; exit 1; }
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.1; done
stty -F "$link" raw -echo || { fail "the line's pty"; exit 1; }
exec 3<>"$link"

# The traffic: python3 writes what each case sends to standard output.
trickle='import sys,time
for b in b"slowly, one character at a time: " * 6:
    sys.stdout.buffer.write(bytes([b])); sys.stdout.flush(); time.sleep(0.01)'
stream='import sys
sys.stdout.buffer.write(b"".join(b"line %d of a stream of text lines\r\n" % i for i in range(600)))'
bytes_all='import random,sys
r = random.Random(5); out = bytearray()
for _ in range(8):
    block = list(range(256)); r.shuffle(block); out += bytes(block)
sys.stdout.buffer.write(bytes(out))'

# Sends the traffic and an end mark, waits for the mark and a still screen,
# then compares with the screen drawn whole.
drawn_as_whole() { # description, program
  local name=$1 mark="END${RANDOM}" a b
  python3 -c "$2" >&3
  printf '\r\n%s' "$mark" >&3
  wait_for "$mark" || { fail "$name: the end mark never showed"; return; }
  a=$(rows)
  for _ in $(seq 50); do sleep 0.1; b=$(rows); [ "$a" = "$b" ] && break; a=$b; done
  t send-keys -t tb M-d
  wait_for "^shell> *$" || { fail "$name: no shell"; return; }
  t send-keys -t tb "exit" Enter
  for _ in $(seq 300); do b=$(rows); [ "$a" = "$b" ] && break; sleep 0.1; done
  if [ "$a" = "$b" ]; then
    ok "$name: drawn as it is drawn whole"
  else
    fail "$name: the frames drawn differ from the screen drawn whole"
    python3 -c "$cells_apart" "$a" "$b" | head -5 | sed 's/^/  | /'
  fi
}

e2e_cases . \
  'drawn_as_whole "a trickle of text" "$trickle"' \
  'drawn_as_whole "text lines scrolling the pane" "$stream"' \
  'drawn_as_whole "bytes 00-FF" "$bytes_all"'
