#!/usr/bin/env bash
# The DOS compatibility table: PROBE.COM's answers from the BIOS and DOS,
# under DOSBox (standing in for a real PC) and under tolvarn386, line by line.
# Where DOSBox itself differs from a real PC, known.txt gives the real PC's
# line and why; there that line is the expectation.
#   compare.sh PROBE.COM tolvarn386
# Exits 77 when dosbox is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../dos/dosbox.sh"
probe=$(realpath "$1") runner=$(realpath "$2")
command -v dosbox >/dev/null || { echo "dosbox is not installed: skipped"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/c" "$tmp/run"
cp "$probe" "$tmp/c/PROBE.COM"
printf '@ECHO OFF\r\nPROBE > PROBE.OUT\r\nECHO done > DONE.TXT\r\n' >"$tmp/c/RUN.BAT"
run_dosbox "$tmp" || true
[ -f "$tmp/c/DONE.TXT" ] || { echo "FAIL: DOSBox did not finish"; cat "$tmp/dosbox.log"; exit 1; }
tr -d '\r' <"$tmp/c/PROBE.OUT" >"$tmp/dosbox.txt"

# tolvarn386 without a terminal: standard output is the file.
(cd "$tmp/run" && setsid "$runner" "$tmp/c/PROBE.COM" >"$tmp/runner.raw" 2>"$tmp/runner.err" </dev/null) ||
    { echo "FAIL: tolvarn386 ended with status $?"; cat "$tmp/runner.err"; exit 1; }
tr -d '\r' <"$tmp/runner.raw" >"$tmp/runner.txt"

# known.txt: "line as DOSBox gives it" TAB "line as a real PC gives it" TAB why.
declare -A real
while IFS=$'\t' read -r dosbox pc why; do
    [[ -z "$dosbox" || "$dosbox" == \#* ]] && continue
    real["$dosbox"]=$pc
done <"$here/known.txt"

failures=0
mapfile -t want <"$tmp/dosbox.txt"
mapfile -t got <"$tmp/runner.txt"
for i in "${!want[@]}"; do
    expected=${want[i]}
    [[ -n "${real[$expected]+x}" ]] && expected=${real[$expected]}
    if [ "${got[i]:-<none>}" != "$expected" ]; then
        echo "FAIL line $((i + 1)): tolvarn386 \"${got[i]:-<none>}\", expected \"$expected\""
        failures=$((failures + 1))
    fi
done
[ "${#got[@]}" -eq "${#want[@]}" ] || { echo "FAIL: ${#got[@]} lines, expected ${#want[@]}"; failures=$((failures + 1)); }
if grep -q "does not serve" "$tmp/runner.err"; then
    grep "does not serve" "$tmp/runner.err"
    failures=$((failures + 1))
fi
echo "${#want[@]} answers compared, $failures differ"
[ "$failures" -eq 0 ]
