#!/usr/bin/env bash
# Runs TOLVARN.COM and the platform's own test program under DOSBox, headless,
# and compares what they leave: the screen (saved by SCRSAVE.COM after each
# run), standard output redirected to a file, the exit status, and the
# interrupt vectors and 8259 masks (read by VECTCHK.COM before and after).
#   run.sh <folder with TOLVARN.COM, SCRSAVE.COM, VECTCHK.COM, PLATTEST.COM>
# Exits 77 when dosbox is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/dosbox.sh"
bin=$1
command -v dosbox >/dev/null || { echo "dosbox is not installed: skipped"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/c" "$tmp/c/bin"
cp "$bin"/{TOLVARN,SCRSAVE,VECTCHK,PLATTEST,CPU286,ABORT}.COM "$tmp/c/"

# ---- Cases: name, exit status, arguments, then the screen rows from the top
# (the rest of the 25 rows blank) and last the cursor's row and column.
names=() statuses=() arguments=() screens=()
case_() {
    local name=$1 status=$2 args=$3
    shift 3
    local rows=("$@") cursor=${rows[-1]} screen="" i
    unset 'rows[-1]'
    for ((i = 0; i < 25; i++)); do screen+="${rows[i]:-}"$'\n'; done
    names+=("$name") statuses+=("$status") arguments+=("$args")
    screens+=("${screen}cursor $cursor attr 07"$'\n')
}
mapfile -t usage <"$here/usage.txt"

case_ no_arguments 0 "" "${usage[@]}" "12 1"
case_ six_arguments 0 "300 5 0 9600 n 8" "${usage[@]}" "12 1"
case_ base_too_high 1 "400 5 0 9600 n 8 1" "<baseaddr> error" "1 17"
case_ base_not_hex 1 "g00 5 0 9600 n 8 1" "<baseaddr> error" "1 17"
case_ irq_not_wired 1 "300 8 0 9600 n 8 1" "<irq> error" "1 12"
case_ port_out_of_range 1 "300 5 4 9600 n 8 1" "<port> error" "1 13"
case_ baud_too_low 1 "300 5 0 37 n 8 1" "" "SCC0    <baud> error" "2 21"
case_ baud_too_high 1 "300 5 0 1228801 n 8 1" "" "SCC0    <baud> error" "2 21"
case_ parity_wrong 0 "300 5 0 9600 x 8 1" "" "SCC0    9600    <par> error" "2 28"
case_ bits_wrong 1 "300 5 1 9600 e 9 1" "" "SCC1    9600    E   <bit> error" "2 32"
case_ stop_wrong 1 "300 5 2 9600 o 8 3" "" "SCC2    9600    O   8   <stop> error" "2 37"
# No board in DOSBox: every register reads FFh, so the time constant does not
# read back. The message comes through standard output at the BIOS cursor,
# which the console has left after the summary.
case_ no_board 1 "300 5 0 9600 n 8 1" \
    "" "SCC0    9600    N   8   1" "SCC board not found at address 300!" "3 36"
case_ no_board_slave_irq 1 "2e0 10 3 115200 E 7 2" \
    "" "SCC3    117028    E   7   2" "SCC board not found at address 2E0!" "3 36"
case_ no_board_hex_prefix 1 "0x100 15 1 38 o 6 1" \
    "" "SCC1    38    O   6   1" "SCC board not found at address 100!" "3 36"
# Standard output redirected: the message goes to the file, the console's
# summary stays on the screen.
case_ no_board_redirected 1 "300 5 0 9600 n 8 1 > REDIR.OUT" "" "SCC0    9600    N   8   1" "2 29"

# ---- The batch file: each case from a clear screen, its status recorded by
# an IF ERRORLEVEL chain (levels are tested from the highest), then its screen.
{
    echo "@ECHO OFF"
    echo "VECTCHK BEFORE.VEC"
    for i in "${!names[@]}"; do
        id=$(printf 'C%02d' "$i")
        echo "CLS"
        echo "TOLVARN ${arguments[i]}"
        echo "IF ERRORLEVEL 2 GOTO ${id}B"
        echo "IF ERRORLEVEL 1 GOTO ${id}A"
        echo "ECHO 0 > $id.LVL"
        echo "GOTO ${id}S"
        echo ":${id}A"
        echo "ECHO 1 > $id.LVL"
        echo "GOTO ${id}S"
        echo ":${id}B"
        echo "ECHO 2 or more > $id.LVL"
        echo ":${id}S"
        echo "SCRSAVE $id.SCR"
    done
    # The start-up's CPU check, taking the 286 answer.
    echo "CPU286 > CPU286.OUT"
    echo "IF ERRORLEVEL 1 ECHO 1 > CPU286.LVL"
    # A monochrome screen: the message and status 1, the board untouched.
    echo "MODE7"
    echo "TOLVARN 300 5 0 9600 n 8 1 > MONO.OUT"
    echo "IF ERRORLEVEL 1 ECHO 1 > MONO.LVL"
    echo "MODE3"
    # A 40-column screen: switched to 80 columns and back at the end.
    echo "MODE1"
    echo "TOLVARN 300 5 0 9600 n 8 1 > COL40.OUT"
    echo "IF ERRORLEVEL 1 ECHO 1 > COL40.LVL"
    echo "GETMODE"
    echo "IF ERRORLEVEL 2 GOTO COL40X"
    echo "IF ERRORLEVEL 1 ECHO 1 > COL40.MOD"
    echo ":COL40X"
    echo "MODE3"
    # An end through DOS past the program's own clean-up, from a 40-column
    # screen: the mode comes back too.
    echo "MODE1"
    echo "ABORT"
    echo "GETMODE"
    echo "IF ERRORLEVEL 2 GOTO ABORTX"
    echo "IF ERRORLEVEL 1 ECHO 1 > ABORT.MOD"
    echo ":ABORTX"
    echo "MODE3"
    echo "VECTCHK AFTER.VEC"
    # The platform's own checks, with children to start through PATH.
    echo "SET PATH=C:\\BIN;Z:\\"
    echo "CLS"
    echo "SET COMSPEC=C:\\NOSUCH.COM"
    echo "PLATTEST one  two	three"
    echo "SET PATH=C:\\BIN"
    echo "SET COMSPEC=C:\\CSPEC.COM"
    echo "PLATTEST comspec"
    echo "SET COMSPEC=Z:\\COMMAND.COM"
    echo "ECHO done > DONE.TXT"
} | sed 's/$/\r/' >"$tmp/c/RUN.BAT"

# Children for spawnlp: each exits with a number of its own plus its command
# tail's length (PSP:80h, 0 for the empty tail): mov al,[80h]; add al,n;
# mov ah,4Ch; int 21h. NEAR is in the current folder and in BIN (where it
# would exit differently), FAR only in BIN.
child() { printf '\xa0\x80\x00\x04'"$(printf '\\x%02x' "$2")"'\xb4\x4c\xcd\x21' >"$1"; }
child "$tmp/c/NEAR.COM" 7
child "$tmp/c/bin/NEAR.COM" 8
child "$tmp/c/bin/FAR.COM" 42
child "$tmp/c/CSPEC.COM" 9
# BRKCHK: INT 1Bh and 23h (INT 21h 35h) against the parent's PSP segment
# (PSP:16h, a .COM's code segment); exits with bit 0 for 1Bh, bit 1 for 23h
# pointing into the parent.
printf '\xb8\x1b\x35\xcd\x21\x8c\xc2\xb8\x23\x35\xcd\x21\x8c\xc1\x8b\x1e\x16\x00\x30\xc0\x39\xda\x75\x02\x0c\x01\x39\xd9\x75\x02\x0c\x02\xb4\x4c\xcd\x21' >"$tmp/c/BRKCHK.COM"
# Video modes: MODEn sets mode n (mov ax,n; int 10h; ret); GETMODE exits
# with the mode (mov ah,0Fh; int 10h; mov ah,4Ch; int 21h).
for m in 1 3 7; do printf '\xb8'"$(printf '\\x%02x' $m)"'\x00\xcd\x10\xc3' >"$tmp/c/MODE$m.COM"; done
printf '\xb4\x0f\xcd\x10\xb4\x4c\xcd\x21' >"$tmp/c/GETMODE.COM"
# IDLE: INT 28h ten times, as DOS calls it waiting at a prompt (mov cx,10;
# int 28h; loop; exit 0). TICKS: computes until five timer ticks have passed,
# DOS not busy (sti; BIOS tick count at 40:6Ch plus 5; wait for it; exit 0).
printf '\xb9\x0a\x00\xcd\x28\xe2\xfc\xb8\x00\x4c\xcd\x21' >"$tmp/c/bin/IDLE.COM"
printf '\xfb\xb8\x40\x00\x8e\xc0\x26\x8b\x1e\x6c\x00\x83\xc3\x05\x26\xa1\x6c\x00\x39\xd8\x75\xf8\xb8\x00\x4c\xcd\x21' >"$tmp/c/bin/TICKS.COM"


echo "TOLVARN.COM: $(stat -c %s "$bin/TOLVARN.COM") bytes"
paras=$(nm "$bin/TOLVARN.elf" | awk '$3 == "__resident_paras" { print $1 }')
echo "resident after start-up (INT 21h 4Ah, PSP included): $((16#$paras * 16)) bytes ($((16#$paras)) paragraphs)"

status=0
run_dosbox "$tmp" || status=$?
if [ ! -f "$tmp/c/DONE.TXT" ]; then
    echo "FAIL: the batch did not finish (dosbox status $status)"
    cat "$tmp/dosbox.log"
    exit 1
fi

failures=0
fail() {
    echo "FAIL $1"
    failures=$((failures + 1))
}
text() { tr -d '\r' <"$1"; }

for i in "${!names[@]}"; do
    id=$(printf 'C%02d' "$i")
    level=$(text "$tmp/c/$id.LVL" | tr -d ' \n')
    [ "$level" = "${statuses[i]}" ] || fail "${names[i]}: exit status $level, expected ${statuses[i]}"
    if ! diff <(printf '%s' "${screens[i]}") <(text "$tmp/c/$id.SCR") >"$tmp/diff"; then
        fail "${names[i]}: screen differs (expected <, saved >):"
        cat "$tmp/diff"
    fi
done

expected=$'\r\nSCC board not found at address 300!'
[ "$(cat "$tmp/c/REDIR.OUT")" = "$expected" ] ||
    fail "redirected output: $(od -c "$tmp/c/REDIR.OUT" | head -3)"

if ! diff "$tmp/c/BEFORE.VEC" "$tmp/c/AFTER.VEC" >"$tmp/diff"; then
    fail "vectors or 8259 masks changed (before <, after >):"
    cat "$tmp/diff"
fi

[ "$(cat "$tmp/c/CPU286.OUT")" = $'TOLVARN needs a 386 or later.\r' ] ||
    fail "cpu check: $(od -c "$tmp/c/CPU286.OUT" | head -3)"
[ -f "$tmp/c/CPU286.LVL" ] || fail "cpu check: exit status 0"
[ "$(cat "$tmp/c/MONO.OUT")" = $'TOLVARN needs a colour text screen.\r' ] ||
    fail "monochrome: $(od -c "$tmp/c/MONO.OUT" | head -3)"
[ -f "$tmp/c/MONO.LVL" ] || fail "monochrome: exit status 0"
grep -q "SCC board not found at address 300!" "$tmp/c/COL40.OUT" ||
    fail "40 columns: $(od -c "$tmp/c/COL40.OUT" | head -3)"
[ -f "$tmp/c/COL40.LVL" ] || fail "40 columns: exit status 0"
[ -f "$tmp/c/COL40.MOD" ] || fail "40 columns: not back in mode 1 at the end"
[ -f "$tmp/c/ABORT.MOD" ] || fail "an end through DOS: not back in mode 1"

# PLATTEST: one line per check, "ok NAME" or "FAIL NAME: detail".
plat_checks=(arguments malloc allocmem keyboard cursor delay delay_mode2 isr_entry bell spawn_path
    spawn_current_first spawn_not_found spawn_no_memory text_file spawn_comspec spawn_breaks_lent critical_answers
    background_idle background_ticks background_unhooked)
results=$(cat "$tmp/c/PLAT.TXT" "$tmp/c/COMSPEC.TXT" 2>/dev/null | tr -d '\r' || true)
for c in "${plat_checks[@]}"; do
    grep -qx "ok $c" <<<"$results" || fail "platform: $(grep -m1 " $c" <<<"$results" || echo "$c: no result")"
done
grep '^measured' <<<"$results" || true
# Every background call wrote its 512 bytes through DOS from inside the hook.
calls=$(sed -n 's/^background calls \([0-9]*\)$/\1/p' <<<"$results")
size=$(stat -c %s "$tmp/c/BG.TXT" 2>/dev/null || echo 0)
echo "background calls while the children ran: ${calls:-none}, BG.TXT $size bytes"
[ -n "$calls" ] && [ "$size" -eq $((calls * 512)) ] ||
    fail "background: BG.TXT holds $size bytes for ${calls:-no} calls of 512"
cmp -s <(printf 'a\r\nb\r\n\r\n') "$tmp/c/TEXT.TXT" ||
    fail "text file, LF not written as CR LF: $(od -An -c "$tmp/c/TEXT.TXT" 2>&1)"
[ "$(cat "$tmp/c/ATEXIT.TXT" 2>/dev/null)" = "flushed by exit" ] ||
    fail "a stream left open is not flushed at exit"

if [ $failures -ne 0 ]; then
    echo "$failures failure(s); dosbox log:"
    cat "$tmp/dosbox.log"
    exit 1
fi
echo "all DOS cases passed: ${#names[@]} program runs, ${#plat_checks[@]} platform checks"
