#!/usr/bin/env bash
# cmake --install into a scratch prefix: tolvarn runs from where it lands,
# TOLVARN.COM is the one built and the 386 runner runs it, and the manual
# page renders without a warning. Without groff the page is not rendered, and
# the run ends with 77 (skipped) unless a check failed.
# Usage: install.sh BUILD_DIR
set -uo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fails=0 skipped=0
ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
if [ -x "$prefix/bin/tolvarn" ]; then
  # No arguments and no terminal: the usage text, whichever stream shows it.
  out=$("$prefix/bin/tolvarn" </dev/null 2>&1)
  status=$?
  if [ $status -eq 0 ] && grep -q "<baud> from 38 to 1228800" <<<"$out"; then
    ok "bin/tolvarn runs and shows its usage"
  else
    fail "bin/tolvarn: status $status, output: $out"
  fi
else
  fail "no bin/tolvarn"
fi
if [ -x "$prefix/bin/tolvarn386" ]; then
  # The installed runner with the installed .COM: DOS's usage text.
  out=$("$prefix/bin/tolvarn386" "$prefix/share/tolvarn/TOLVARN.COM" </dev/null 2>&1)
  status=$?
  if [ $status -eq 0 ] && grep -q "<baud> from 38 to 1228800" <<<"$out"; then
    ok "bin/tolvarn386 runs the installed TOLVARN.COM"
  else
    fail "bin/tolvarn386: status $status, output: $out"
  fi
else
  fail "no bin/tolvarn386"
fi
if cmp -s "$build/platform/dos/TOLVARN.COM" "$prefix/share/tolvarn/TOLVARN.COM"; then
  ok "share/tolvarn/TOLVARN.COM"
else
  fail "share/tolvarn/TOLVARN.COM missing or not the one built"
fi
page="$prefix/share/man/man1/tolvarn.1"
if [ ! -f "$page" ]; then
  fail "no share/man/man1/tolvarn.1"
elif command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] && ok "the manual page renders cleanly" || fail "groff: $warnings"
  text=$(groff -man -Tutf8 "$page" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')
  for section in NAME SYNOPSIS ARGUMENTS KEYS ENVIRONMENT WIRING FILES "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" <<<"$text" || fail "the manual page has no $section section"
  done
else
  echo "skip: share/man/man1/tolvarn.1 not rendered (groff missing)"
  skipped=1
fi
if [ "$fails" -gt 0 ]; then echo "$fails failed"; exit 1; fi
if [ "$skipped" -gt 0 ]; then echo "the rest passed"; exit 77; fi
echo "all passed"
