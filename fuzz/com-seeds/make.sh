#!/usr/bin/env bash
# Assembles the seed programs into fuzz/corpus/com/, each after the byte
# that picks its CPU profile (0 the 386, 1 the 486, 2 the Pentium).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../corpus/com
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
n=0
for s in "$here"/*.S; do
  name=$(basename "$s" .S)
  clang -m32 -c "$s" -o "$tmp/$name.o"
  ld -m elf_i386 -Ttext=0x100 -e 0x100 --oformat binary -o "$tmp/$name.bin" "$tmp/$name.o"
  printf "\\x0$((n % 3))" | cat - "$tmp/$name.bin" >"$out/$name"
  n=$((n + 1))
done
