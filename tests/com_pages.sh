#!/usr/bin/env bash
# No variable of TOLVARN.COM (data or bss, heap and stacks after them) lies
# on a 4 KiB page that holds code or constants: the link script aligns them.
# Usage: com_pages.sh TOLVARN.elf
set -uo pipefail
elf=$1
for tool in readelf nm; do command -v $tool >/dev/null || { echo "$tool missing"; exit 77; }; done
# The last page that holds .text or .rodata.
code_end=0
while read -r name addr size; do
  end=$(( 0x$addr + 0x$size ))
  [ "$end" -gt "$code_end" ] && code_end=$end
done < <(readelf -SW "$elf" | sed 's/^ *\[ *[0-9]*\]//' | awk '$1 == ".text" || $1 == ".rodata" { print $1, $3, $5 }')
[ -n "$code_end" ] && [ "$code_end" -gt 256 ] || { echo "FAIL: no code found in $elf"; exit 1; }
last_code_page=$(( (code_end - 1) / 4096 ))
fails=0 count=0
while read -r addr type name; do
  case $type in d|D|b|B) ;; *) continue ;; esac
  count=$((count + 1))
  if [ $(( 0x$addr / 4096 )) -le "$last_code_page" ]; then
    echo "FAIL: $name at $addr shares page $last_code_page with code (code ends at $(printf %x "$code_end"))"
    fails=$((fails + 1))
  fi
done < <(nm "$elf")
[ "$count" -gt 0 ] || { echo "FAIL: no data symbols in $elf"; exit 1; }
echo "$count data symbols, none on a page with code (code ends at $(printf %x "$code_end"))"
[ "$fails" = 0 ]
