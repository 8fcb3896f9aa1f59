# What every tmux script shares: sourced after `bin` is set, then
# `e2e_start NAME TOOL...` checks the tools (a missing one skips the script,
# 77), makes the scratch directory `dir` with `link` a pty path in it, and
# the private tmux server `t` talks to; the exit takes down the server, every
# pid in `pids` and `busy`, and the directory.
# A sanitized build's leak check stops the whole process with ptrace at its
# exit; on a loaded machine, after the terminal hung up, that has been seen
# to take longer than the cases wait, or to fail with status 1. Leaks are the
# headless tests' to find.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
pids=()
busy=()
fails=0
e2e_start() {
  local name=$1 tool
  shift
  for tool in "$@"; do command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }; done
  sock="tolvarn-$name-$$"
  dir=$(mktemp -d)
  link="$dir/ttyS0"
  trap e2e_cleanup EXIT
}
e2e_cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null
  local p
  for p in "${pids[@]}" "${busy[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$dir"
}
t() { tmux -L "$sock" "$@"; }
ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
# Runs each case (a command line) whose text matches $1, timing it, then
# ends the script: 0 when none failed.
e2e_cases() {
  local only=$1 case
  shift
  for case in "$@"; do
    [[ "$case" =~ $only ]] || continue
    SECONDS=0
    eval "$case"
    echo "  ($case: $SECONDS s)"
  done
  [ "$fails" -eq 0 ] && echo "all passed" || echo "$fails failed"
  exit $((fails > 0))
}
