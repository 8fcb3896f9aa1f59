#!/usr/bin/env bash
# tolvarn386 runs only a .COM: anything else is refused with status 2 and a
# message naming the file and why, before the terminal is touched, and a
# FIFO or a huge file is not read past the size a .COM can have.
# Usage: refuse_com.sh PATH_TO_TOLVARN386
set -uo pipefail
bin=$(realpath "$1")
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
command -v timeout >/dev/null || { echo "timeout missing"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/folder.com"
mkfifo "$dir/fifo.com"
printf 'MZ\x90\x00' > "$dir/prog.com"
head -c 65281 /dev/zero > "$dir/big.com"
: > "$dir/empty.com"
fails=0
# file, what the message says
while IFS='|' read -r file why; do
  out=$(timeout 20 "$bin" "$file" 2>&1 </dev/null)
  status=$?
  if [ "$status" = 2 ] && grep -qF "$file" <<<"$out" && grep -qF "$why" <<<"$out"; then
    echo "ok: $file: $out"
  else
    echo "FAIL: $file: status $status: $out"
    fails=$((fails + 1))
  fi
done <<CASES
$dir/folder.com|a directory
$dir/fifo.com|not a regular file
/dev/null|not a regular file
$dir/prog.com|an MZ (.EXE) program
$dir/big.com|larger than a .COM program can be
$dir/empty.com|empty
$dir/missing.com|No such file
CASES
[ "$fails" = 0 ]
