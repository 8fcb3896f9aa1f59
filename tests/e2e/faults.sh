#!/usr/bin/env bash
# Faults, one table of cases, with tolvarn in a real terminal (tmux) and port
# 0 wired to a pseudo-terminal: a full disk under the capture, a capture file
# another user could have planted, a file named command where Alt-D might
# find it, the peer going away and coming back mid-flood, SIGTERM, SIGHUP and
# SIGQUIT mid-flood, SIGTSTP and SIGCONT, 100 callers on a listening port,
# pastes of 10,000 and 2,000 keys, the terminal made small and big again,
# floods that must leave memory and descriptors flat. Every case ends with the
# program closed through its own sequence: status 0, the tty modes as they
# were (stty -g), the link removed.
#
# "Received" is what reached the program. A feeder counts the bytes its
# write() calls handed to the pseudo-terminal while tolvarn held the master;
# those must all reach the program, in order. Bytes a peer leaves in the
# kernel when tolvarn ends are the kernel's.
# Usage: faults.sh PATH_TO_TOLVARN [PATTERN: only the cases whose row matches
#   [EXCEPT: and not those whose row matches this]]
# Cases that need root are skipped without it, and the run then ends with 77
# (skipped) unless a case failed.
# With COM=PATH_TO_TOLVARN.COM, PATH_TO_TOLVARN is tolvarn386, which runs the
# DOS binary itself on the emulated 386 (COM_CPU: its CPU profile);
# FULL_DISK_RATE (460800) is then one the profile holds (115200 on the
# 486DX2-66), so that what reaches the capture is the flood whole up to the
# full disk, and SLOW (1) how many times longer the emulated clock may take
# than the host's where a case waits on it (a sanitized runner falls behind).
set -uo pipefail
bin=$(realpath "$1")
prog=$(basename "$bin")
[ -n "${COM:-}" ] && bin="$bin ${COM_CPU:+--cpu=$COM_CPU} $(realpath "$COM")"
slow=${SLOW:-1}
. "$(dirname "$0")/lib.sh"
e2e_start faults tmux socat perl
skipped=0
win=tv # the window the program runs in
screen() { t capture-pane -p -t "$win"; }
# Waits up to $2 tenths of a second (30 s) for a line matching $1.
wait_for() {
  for _ in $(seq "${2:-300}"); do screen | grep -qE -- "$1" && return 0; sleep 0.1; done
  return 1
}
check() { # description, pattern that must show
  if wait_for "$2"; then ok "$1"; else fail "$1 (no '$2')"; screen | sed 's/^/  | /'; fi
}
# The helpers that need exact byte counts and comparisons.
cat > "$dir/h.pl" <<'PERL'
use strict; use warnings; use POSIX qw(:signal_h :fcntl_h :errno_h);
my $cmd = shift;
sub slurp { open my $f, '<:raw', $_[0] or return ''; local $/; my $d = <$f>; $d // '' }
sub records { my $s = shift; $s =~ s/(\r|\n)/$1 eq "\r" ? "\r\r\n" : "\r\n"/ge; $s }
if ($cmd eq 'lines') {      # FILE N TAG: N numbered lines, each with CR LF
  my ($out, $n, $tag) = @ARGV; open my $f, '>:raw', $out or die;
  printf $f "%s%06d %s\r\n", $tag, $_, join '', map { chr(33 + ($_ * 7 + $_ * $_) % 94) } 1 .. 40 for 1 .. $n;
} elsif ($cmd eq 'bytes') { # FILE N SEED [TAIL]: N bytes of every value, then a line TAIL
  my ($out, $n, $seed, $tail) = @ARGV; open my $f, '>:raw', $out or die;
  print $f join('', map { chr(($_ * 131 + $seed + ($_ >> 8)) % 256) } 0 .. $n - 1);
  print $f "\r\n$tail" if defined $tail;
} elsif ($cmd eq 'feed') {  # LINK FILE COUNTFILE: writes until done (then holds) or SIGTERM
  my ($lnk, $file, $countf) = @ARGV; my $data = slurp($file);
  sysopen(my $fd, $lnk, O_WRONLY | O_NOCTTY | O_NONBLOCK) or die "open $lnk: $!";
  my ($sent, $stop) = (0, 0);
  $SIG{TERM} = sub { $stop = 1 };
  my $term = POSIX::SigSet->new(SIGTERM);
  # SIGTERM is let in only between writes, so the count is exact.
  while (!$stop) {
    sigprocmask(SIG_BLOCK, $term);
    if ($sent < length $data) {
      my $n = syswrite($fd, $data, 512, $sent);
      $sent += $n if defined $n;
      last if !defined $n && $! != EAGAIN; # EIO: tolvarn has gone
    }
    sigprocmask(SIG_UNBLOCK, $term);
    if ($sent == length $data && !-e $countf) { open my $c, '>', $countf; print $c $sent; close $c }
    my $w = ''; vec($w, fileno($fd), 1) = 1;
    select(undef, $sent < length $data ? $w : undef, undef, 0.02);
  }
  open my $c, '>', $countf; print $c $sent; close $c;
} elsif ($cmd eq 'logged') { # LOG, then FILE:COUNT pairs: the log is the records of them all
  my $log = slurp(shift @ARGV); my $want = '';
  for (@ARGV) { my ($f, $n) = /^(.*):(\d+)$/; $want .= substr(slurp($f), 0, $n) }
  $want = records($want);
  exit 0 if $log eq $want;
  my $i = 0; $i++ while $i < length $log && $i < length $want && substr($log, $i, 1) eq substr($want, $i, 1);
  printf "  log %d bytes, expected %d; first difference at %d\n", length $log, length $want, $i; exit 1;
} elsif ($cmd eq 'prefix') { # LOG FILE: the log is the records of a prefix of FILE, cut between records
  my $log = slurp($ARGV[0]); my $data = slurp($ARGV[1]); my $want = '';
  for my $c (split //, $data) { last if length $want >= length $log; $want .= records($c) }
  print length $log, "\n";
  exit 0 if $log eq $want;
  my $i = 0; $i++ while $i < length $log && substr($log, $i, 1) eq substr($want, $i, 1);
  my $show = sub { join '', map { sprintf(/[ -~]/ ? '%s' : '\\x%02x', /[ -~]/ ? $_ : ord) } split //, substr($_[0], $i > 30 ? $i - 30 : 0, 60) };
  printf STDERR "  first difference at %d:\n  sent   %s\n  logged %s\n", $i, $show->($want), $show->($log);
  exit 1;
} elsif ($cmd eq 'cut') { # LOG FILE: the log is the records of FILE cut anywhere, short of the end
  my $log = slurp($ARGV[0]); my $want = records(slurp($ARGV[1]));
  print length $log, "\n";
  exit(length $log < length $want && substr($want, 0, length $log) eq $log ? 0 : 1);
}
PERL
h() { perl "$dir/h.pl" "$@"; }
feed() { # data file, count file: a feeder in the background; its pid in $feeder
  rm -f "$2"
  perl "$dir/h.pl" feed "$link" "$1" "$2" &
  feeder=$!
  pids+=("$feeder")
}
stop_feeder() { kill -TERM "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null; }
count() { for _ in $(seq 600); do [ -s "$1" ] && break; sleep 0.05; done; cat "$1"; }
# Waits up to 30 s for file $1 to reach $2 bytes.
wait_size() {
  for _ in $(seq 300); do [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}

t new-session -d -s tv -x 100 -y 30 -c "$dir" "bash --norc --noprofile"
t set -g monitor-bell on
t set -g bell-action any
t set-hook -g alert-bell "run-shell 'echo >> $dir/bells'"
wait_for '[$#]$' || { echo "FAIL: the shell in tmux did not start"; exit 1; }
# The program runs in $run_in (default $dir), with $board as its wiring and
# $run_env (assignments) added to its environment.
start() { # case name, then the program's line arguments
  name=$1
  shift
  local b=${board:-port0=pty:$link}
  rm -f "$dir/status" "$dir/stty.after"
  t send-keys -t tv "cd '${run_in:-$dir}'; clear; stty -g > $dir/stty.before; ${run_env:-} TERM=xterm-256color TOLVARN_BOARD='$b' $bin 300 5 0 $*; echo \$? > $dir/status; stty -g > $dir/stty.after; cd '$dir'; echo closed" Enter
  wait_for "TOLVARN     v1.0" && { [ "$b" != "port0=pty:$link" ] || [ -L "$link" ]; } && return 0
  fail "$name: start"
  screen | sed 's/^/  | /'
  return 1
}
pid_of_tolvarn() { pgrep -s "$(t display -p -t "$win" '#{pane_pid}')" -x "$prog"; }
closed() { # case name: status 0, tty modes as before, link removed
  for _ in $(seq 300); do [ -s "$dir/stty.after" ] && break; sleep 0.1; done
  [ "$(cat "$dir/status" 2>/dev/null)" = 0 ] && ok "$1: exit status 0" || fail "$1: exit status $(cat "$dir/status" 2>/dev/null)"
  cmp -s "$dir/stty.before" "$dir/stty.after" && ok "$1: tty modes as before" || fail "$1: tty modes changed"
  [ -e "$link" ] || [ -L "$link" ] && fail "$1: link left behind" || ok "$1: link removed"
}
quit() { t send-keys -t tv M-x; closed "$1"; }
# Alt-L, and the label switched: the capture file is open, or closed whole.
capture_toggle() {
  local want="Alt L  Log ON"
  screen | grep -q "$want" && want="Alt L  Log OFF"
  t send-keys -t "$win" M-l
  wait_for "$want" || fail "Alt-L: no '$want'"
}

# 1. The disk fills mid-capture (a small tmpfs): the capture stops by
# itself, the label shows OFF while the write warning shows and beeps, the
# file keeps what reached it (the records of what was sent, cut where the
# disk ended), and the program runs on.
case_full_disk() {
  local c="full disk"
  if [ "$(id -u)" != 0 ]; then echo "skip: $c (mounting a tmpfs needs root)"; skipped=$((skipped + 1)); return; fi
  mkdir -p "$dir/small"
  mount -t tmpfs -o size=64k tmpfs "$dir/small" || { fail "$c: mount a tmpfs"; return; }
  rm -f "$dir/bells"
  run_in=$dir/small start "$c" "${FULL_DISK_RATE:-460800}" n 8 1 || { umount "$dir/small"; return; }
  capture_toggle
  check "$c: the capture is on" "Alt L  Log ON"
  h bytes "$dir/sent" 100000 3 # 100,000 bytes of every value, CRs among them
  # The warning shows for 400 ms: on a busy host a look at the screen can
  # fall on either side of it, so what the terminal was sent is kept too
  # (the message's cells all change, so its text goes out whole).
  rm -f "$dir/drawn"
  t pipe-pane -t "$win" -o "cat >> '$dir/drawn'"
  feed "$dir/sent" "$dir/count"
  local warned=0
  for _ in $(seq $((150 * slow))); do
    screen > "$dir/look"
    if grep -q "Alt L  Log OFF" "$dir/look" && { grep -q "Can't write the file: LOGFILE.TXT" "$dir/look" ||
      grep -aq "t write the file: LOGFILE.TXT" "$dir/drawn" 2>/dev/null; }; then
      warned=1
      break
    fi
    sleep 0.05
  done
  t pipe-pane -t "$win"
  [ $warned = 1 ] && ok "$c: the write warning, the capture OFF" || { fail "$c: no write warning with the capture off"; sed 's/^/  | /' "$dir/look"; }
  local gone=0
  for _ in $(seq 300); do screen | grep -q "Can't" || { gone=1; break; }; sleep 0.1; done
  [ $gone = 1 ] && ok "$c: the area under the warning put back" || fail "$c: the warning stays"
  [ -e "$dir/bells" ] && ok "$c: it beeped" || fail "$c: no beep"
  stop_feeder
  local n
  if n=$(h cut "$dir/small/LOGFILE.TXT" "$dir/sent") && [ "$n" -gt 60000 ]; then
    ok "$c: the log is what was sent up to the full disk ($n bytes)"
  else
    fail "$c: the log is not a prefix of what was sent ($n bytes)"
  fi
  t send-keys -t tv -l "still here"
  check "$c: typing still echoes" "│.*still here"
  quit "$c"
  check "$c: the reason on standard error" "tolvarn: cannot write .*LOGFILE.TXT: No space left on device"
  umount "$dir/small"
}

# 1b. The capture file, where another user can reach it: LOGFILE.TXT in a
# sticky world-writable directory owned by a third user. A link planted there
# by another user is refused (the program's own warning, the host reason on
# standard error once the terminal is back) and its target untouched; a link
# of the user's own or of the directory's owner is followed, but not on to a
# planted one. A FIFO with nobody reading it is refused at once. The case's
# shape: what LOGFILE.TXT is, then refused or followed.
case_capture_file() {
  local what=$1 c="capture file: $1"
  if [ "$(id -u)" != 0 ]; then echo "skip: $c (links of other users need root)"; skipped=$((skipped + 1)); return; fi
  local shared="$dir/shared" target="$dir/precious"
  rm -rf "$shared"
  chmod 755 "$dir" # the other users reach the shared directory
  mkdir "$shared"
  chown 1:1 "$shared" # the directory's owner: a third user
  chmod 1777 "$shared"
  printf 'precious\n' > "$target"
  local as="" expect=followed
  case $what in
    "another user's link") as=65534 expect=refused ;;
    "the directory owner's link") as=1 ;;
    "the user's own link") as=0 ;;
    "the user's own link to another user's link")
      setpriv --reuid=65534 --regid=65534 --clear-groups ln -s "$target" "$shared/other"
      ln -s "$shared/other" "$shared/LOGFILE.TXT"
      expect=refused
      ;;
    "a FIFO with no reader") mkfifo "$shared/LOGFILE.TXT"; expect=refused ;;
  esac
  [ -n "$as" ] && setpriv --reuid="$as" --regid="$as" --clear-groups ln -s "$target" "$shared/LOGFILE.TXT"
  run_in=$shared start "$c" 115200 n 8 1 || return
  t send-keys -t tv M-l
  printf 'through the capture\r\n' > "$dir/cap"
  if [ $expect = refused ]; then
    check "$c: the open warning" "Can't open the file: LOGFILE.TXT"
    sleep 0.5
    if screen | grep -q "Alt L  Log ON"; then fail "$c: the label reads ON"; else ok "$c: the capture stays off"; fi
    feed "$dir/cap" "$dir/count"
    check "$c: the line goes on" "│through the capture"
    stop_feeder
    quit "$c"
    check "$c: the reason on standard error" "tolvarn: cannot open .*LOGFILE.TXT: "
    [ "$(cat "$target")" = precious ] && ok "$c: the target untouched" || fail "$c: the target was written"
  else
    check "$c: the capture is on" "Alt L  Log ON"
    feed "$dir/cap" "$dir/count"
    check "$c: received" "│through the capture"
    capture_toggle
    stop_feeder
    quit "$c"
    [ "$(cat "$target")" = "$(printf 'through the capture\r\r\n\r\n')" ] && ok "$c: the link's target holds the capture" || fail "$c: the target: $(od -c "$target" | head -3)"
  fi
  rm -rf "$shared"
}

# 1c. Alt-D runs the user's command interpreter: $SHELL when it names a
# program, else /bin/sh; never a file named command in the current directory
# or on PATH, which anyone who can write there might have planted.
case_command() {
  local what=$1 c="Alt-D: $1"
  mkdir -p "$dir/cwd" "$dir/onpath"
  rm -f "$dir/ran."*
  for d in cwd onpath; do
    printf '#!/bin/sh\necho planted > %s/ran.%s\n' "$dir" "$d" > "$dir/$d/command"
    chmod +x "$dir/$d/command"
  done
  printf '#!/bin/sh\necho "$0" > %s/ran.shell\n' "$dir" > "$dir/myshell"
  chmod +x "$dir/myshell"
  local env="PATH=$dir/onpath:\$PATH" want
  case $what in
    "SHELL set") env+=" SHELL=$dir/myshell" want=$dir/myshell ;;
    "SHELL a bare name") env+=" SHELL=command" want=/bin/sh ;;
    "SHELL unset") env="env -u SHELL $env" want=/bin/sh ;;
  esac
  run_in=$dir/cwd run_env=$env start "$c" 9600 n 8 1 || return
  t send-keys -t tv M-d
  if [ "$want" = /bin/sh ]; then
    # The interpreter has the terminal once its prompt shows.
    wait_for '^[$#] *$' || fail "$c: no prompt of /bin/sh"
    t send-keys -t tv 'echo "$0" > '"$dir"'/ran.shell; exit' Enter
  fi
  check "$c: the screen back" "Alt X  eXit"
  # The frame shows before the key is taken too: the interpreter's mark may
  # come a little later.
  for _ in $(seq 300); do [ -s "$dir/ran.shell" ] && break; sleep 0.1; done
  [ "$(cat "$dir/ran.shell" 2>/dev/null)" = "$want" ] && ok "$c: $want ran" || fail "$c: not $want but '$(cat "$dir/ran.shell" 2>/dev/null)'"
  [ -e "$dir/ran.cwd" ] || [ -e "$dir/ran.onpath" ] && fail "$c: a planted command ran" || ok "$c: no planted command ran"
  quit "$c"
}

# 2. The peer goes away mid-flood and a new one comes: what each one's writes
# handed to the line reaches the log whole, in order, the first's then the second's.
case_peer_back() {
  local c="peer away and back"
  rm -f "$dir/LOGFILE.TXT"
  start "$c" 460800 n 8 1 || return
  capture_toggle
  # 4.3 s of line time, cut after 1 s; the second comes while the first's
  # last bytes still wait in the kernel.
  h bytes "$dir/first" 200000 1
  h bytes "$dir/second" 8000 2 "END-OF-SECOND"
  feed "$dir/first" "$dir/count1"
  sleep 1
  stop_feeder
  local n1
  n1=$(count "$dir/count1")
  if [ "$n1" -gt 0 ] && [ "$n1" -lt 200000 ]; then ok "$c: the first peer went away mid-flood ($n1 bytes)"; else fail "$c: the first peer wrote $n1 bytes"; fi
  sleep 0.5
  feed "$dir/second" "$dir/count2"
  check "$c: the second peer's bytes show" "END-OF-SECOND"
  capture_toggle
  stop_feeder
  if h logged "$dir/LOGFILE.TXT" "$dir/first:$n1" "$dir/second:$(count "$dir/count2")"; then
    ok "$c: the log holds all both peers wrote, in order"
  else
    fail "$c: the log"
  fi
  t send-keys -t tv -l "still here"
  check "$c: typing still echoes" "│.*still here"
  quit "$c"
}

# 3. SIGTERM and SIGHUP mid-flood with the capture on: the log is the records
# of a prefix of what was sent, cut between records, holding at least every
# line shown before the signal, and the program closes in order. The hang-up
# rows close the terminal's window instead, leaving no terminal to restore:
# the shell passes SIGHUP on to its job (a subshell that ignores it, so
# that the status is kept), or a wrapper that ignores it passes none on and
# the program has only its terminal's input ending to go by.
case_signal() {
  local how=$1 c="$1 mid-flood"
  rm -f "$dir/LOGFILE.TXT" "$dir/status"
  local run="TERM=xterm-256color TOLVARN_BOARD=port0=pty:$link $bin 300 5 0 115200 e 8 1"
  case $how in
    hang-up*)
      win=hup
      if [ "$how" = hang-up ]; then
        t new-window -d -n hup -c "$dir" "bash --norc --noprofile -i"
        wait_for '[$#]$' || { fail "$c: the shell"; t kill-window -t hup; win=tv; return; }
        t send-keys -t hup "( trap '' HUP; $run; echo \$? > status )" Enter
      else
        t new-window -d -n hup -c "$dir" "bash --norc --noprofile -c 'trap \"\" HUP; $run; echo \$? > status'"
      fi
      wait_for "TOLVARN     v1.0" || { fail "$c: start"; t kill-window -t hup; win=tv; return; }
      ;;
    *) start "$c" 115200 e 8 1 || return ;;
  esac
  capture_toggle
  h lines "$dir/lines" 800 S # 40 KB, 3.5 s
  feed "$dir/lines" "$dir/count"
  sleep 1
  # The highest line number shown: it arrived before the signal.
  local shown
  shown=$(screen | grep -oE 'S[0-9]{6} [!-~]{40}' | sort | tail -1 | cut -c2-7)
  local pid
  pid=$(pid_of_tolvarn)
  case $how in
    hang-up*) t kill-window -t hup; win=tv ;;
    *) kill -"${how#SIG}" "$pid" ;;
  esac
  if [ "${how#hang-up}" != "$how" ]; then
    for _ in $(seq 300); do [ -s "$dir/status" ] && break; sleep 0.1; done
    [ "$(cat "$dir/status" 2>/dev/null)" = 0 ] && ok "$c: exit status 0" || fail "$c: exit status $(cat "$dir/status" 2>/dev/null)"
    [ -e "$link" ] || [ -L "$link" ] && fail "$c: link left behind" || ok "$c: link removed"
    kill -0 "$pid" 2>/dev/null && { fail "$c: still running"; kill -KILL "$pid"; }
  else
    closed "$c"
  fi
  stop_feeder
  local n
  if n=$(h prefix "$dir/LOGFILE.TXT" "$dir/lines") && [ "$n" -gt 0 ]; then
    ok "$c: the log is a whole prefix of the flood ($n bytes)"
  else
    fail "$c: the log is not a prefix of the flood ($n bytes)"
  fi
  if [ -n "$shown" ] && grep -q "S$shown " "$dir/LOGFILE.TXT"; then
    ok "$c: the last line shown before the signal is logged"
  else
    fail "$c: line '$shown', shown before the signal, not logged"
  fi
}

# 4. Keys pasted at once: 10,000 at 1228800 bit/s, 2,000 at 9600. The front
# end hands them to the PC no faster than one a character time, so the queue
# never fills: the peer gets the paste whole, each key once, in order, with
# no beep, and the line takes keys afterwards. (The headless table pastes
# 10,000 straight into a full queue.)
case_paste() {
  local keys=$1 rate=$2 c="$1-key paste at $2"
  start "$c" "$rate" n 8 1 || return
  : > "$dir/got"
  socat -u GOPEN:"$link",rawer CREATE:"$dir/got" &
  pids+=($!)
  sleep 0.3
  # Printable keys; ';' and '\' are left out, tmux reads them specially.
  perl -e 'print join "", map { my $k = 32 + $_ % 93; chr($k >= 59 ? ($k >= 91 ? $k + 2 : $k + 1) : $k) } 0 .. '$((keys - 1)) > "$dir/paste"
  rm -f "$dir/bells"
  # Alt-T typed right after the paste waits its turn: its 0 byte goes out last.
  t send-keys -t tv -l "$(cat "$dir/paste")"
  t send-keys -t tv M-t
  printf '\0' >> "$dir/paste"
  # Quiet for half a second: everything accepted has been sent.
  local last=-1 size
  for _ in $(seq 300); do
    sleep 0.5
    size=$(stat -c %s "$dir/got")
    [ "$size" = "$last" ] && break
    last=$size
  done
  # Keys reach the program no faster than the line sends them, so however
  # long the paste, the queue never overflows.
  cmp -s "$dir/got" "$dir/paste" && ok "$c: the peer got every key once, in order, then Alt-T's 0" || fail "$c: the peer got $(stat -c %s "$dir/got") bytes, not the paste"
  [ -s "$dir/bells" ] && fail "$c: a bell" || ok "$c: no bell"
  local n=$((keys + 1))
  check "$c: Alt-T switched RTS after the paste" "RTS on DTR off|RTS\+ DTR-"
  t send-keys -t tv -l "|after|"
  wait_size "$dir/got" $((n + 7)) || true
  [ "$(tail -c 7 "$dir/got")" = "|after|" ] && ok "$c: keys typed afterwards are sent" || fail "$c: keys afterwards"
  quit "$c"
}

# 5. The terminal made 60 x 20 and back: a note while small, the whole screen
# drawn again when big, the line and the capture going on throughout: first
# quiet (the screen must come back cell for cell), then across a flood.
case_resize() {
  local c="resize to 60 x 20"
  rm -f "$dir/LOGFILE.TXT"
  start "$c" 115200 n 8 1 || return
  capture_toggle
  printf 'before resize\r\n' > "$dir/r1"
  printf 'while small\r\n' > "$dir/r2"
  feed "$dir/r1" "$dir/count"
  check "$c: before" "│before resize"
  stop_feeder
  t send-keys -t tv -l "typed"
  check "$c: typed" "│.typed" # after Alt-L's 0 byte
  screen | head -25 > "$dir/big" # the PC's rows; the status line below tells the peer's state
  t resize-window -t tv -x 60 -y 20
  check "$c: a note while small" "terminal is 60x20, the PC screen is 80x25"
  feed "$dir/r2" "$dir/count"
  check "$c: received while small shows" "│while small"
  stop_feeder
  t resize-window -t tv -x 100 -y 30
  check "$c: the key help row is back" "Alt X  eXit      Alt D  Dos Shell     Alt T  TX/RX    Alt L  Log ON"
  if screen | grep -q "terminal is"; then fail "$c: the note stays"; else ok "$c: the note is gone"; fi
  # Cell for cell as before, but for the line that came while small.
  if diff "$dir/big" <(screen | head -25 | sed 's/│while small/│           /') >/dev/null; then
    ok "$c: the whole screen drawn again"
  else
    fail "$c: the screen after the resize"
    diff "$dir/big" <(screen | head -25) | sed 's/^/  | /'
  fi
  h lines "$dir/flood" 400 R # 20 KB, 1.7 s
  feed "$dir/flood" "$dir/count"
  sleep 0.4
  t resize-window -t tv -x 60 -y 20
  sleep 0.4
  t resize-window -t tv -x 100 -y 30
  check "$c: the flood's last line shows" "│R000400 "
  capture_toggle
  stop_feeder
  if h logged "$dir/LOGFILE.TXT" "$dir/r1:99" "$dir/r2:99" "$dir/flood:$(count "$dir/count")"; then
    ok "$c: the log holds it all"
  else
    fail "$c: the log"
  fi
  quit "$c"
}

# 6. SIGTSTP: the terminal goes back as it was before the program took it,
# and SIGCONT takes it again and draws the screen whole; what the peer sent
# meanwhile shows, and the program ends in order. Under a job-control shell
# (stopped, then fg), and under a caller that restores nothing for it: it
# looks at the tty while the program is stopped, writes a line of its own
# into the screen and continues it.
case_stop() {
  local how=$1 c="SIGTSTP and SIGCONT under $1"
  rm -f "$dir/status" "$dir/stty.after" "$dir/stty.stopped"
  local run="TERM=xterm-256color TOLVARN_BOARD='port0=pty:$link' $bin 300 5 0 115200 n 8 1"
  cat > "$dir/caller.py" <<'PY'
import os, signal, subprocess, sys
pid = os.fork()
if pid == 0:
    os.execvp("sh", ["sh", "-c", "exec env " + sys.argv[2]])
_, st = os.waitpid(pid, os.WUNTRACED)
if os.WIFSTOPPED(st):
    subprocess.run("stty -g > " + sys.argv[1] + "/stty.stopped", shell=True)
    os.write(1, b"\x1b[12;20Hthe caller was here") # where the program drew nothing
    os.kill(pid, signal.SIGCONT)
    _, st = os.waitpid(pid, 0)
sys.exit(os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128)
PY
  t send-keys -t tv "clear; stty -g > stty.before" Enter
  if [ "$how" = "a job-control shell" ]; then
    t send-keys -t tv "$run" Enter
  else
    t send-keys -t tv "python3 caller.py $dir \"$run\"; echo \$? > status; stty -g > stty.after" Enter
  fi
  wait_for "TOLVARN     v1.0" || { fail "$c: start"; screen | sed 's/^/  | /'; return; }
  local pid
  pid=$(pid_of_tolvarn)
  printf 'sent while stopped\r\n' > "$dir/st"
  kill -TSTP "$pid"
  if [ "$how" = "a job-control shell" ]; then
    for _ in $(seq 300); do [ "$(awk '{print $3}' "/proc/$pid/stat")" = T ] && break; sleep 0.1; done
    [ "$(awk '{print $3}' "/proc/$pid/stat")" = T ] && ok "$c: stopped" || fail "$c: not stopped"
    feed "$dir/st" "$dir/count"
    t send-keys -t tv "stty -g > stty.stopped; fg; echo \$? > status; stty -g > stty.after" Enter
  else
    feed "$dir/st" "$dir/count"
  fi
  for _ in $(seq 300); do [ -s "$dir/stty.stopped" ] && break; sleep 0.1; done
  cmp -s "$dir/stty.before" "$dir/stty.stopped" && ok "$c: tty modes as before while stopped" || fail "$c: tty modes changed while stopped"
  check "$c: the screen drawn again" "Alt X  eXit      Alt D  Dos Shell"
  check "$c: what came while stopped shows" "│sent while stopped"
  sleep 0.3
  if screen | grep -qE "stty.stopped|the caller was here"; then fail "$c: lines written meanwhile left on the screen"; else ok "$c: the screen whole"; fi
  stop_feeder
  quit "$c"
}

# 7. 100 callers one after the other on a listening port, each sending its
# line and closing at once: each waits in the backlog while the one before
# is served, every byte of every caller reaches the log, in order, and no
# caller's descriptor is left open.
case_listen() {
  local c="100 listen: callers"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rm -f "$dir/LOGFILE.TXT"
  board="port0=listen:$port" start "$c" 1228800 n 8 1 || return
  capture_toggle
  local pid fds0
  pid=$(pid_of_tolvarn)
  fds0=$(ls "/proc/$pid/fd" | wc -l)
  if python3 - "$port" "$dir/callers" <<'PY'
import socket, sys
port, out = int(sys.argv[1]), sys.argv[2]
sent = b""
for i in range(100):
    line = b"caller %03d " % i + bytes(33 + (i * 7 + k) % 94 for k in range(40)) + b"\r\n"
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(line)
    s.close()
    sent += line
open(out, "wb").write(sent)
PY
  then ok "$c: all connected"; else fail "$c: a caller could not connect"; fi
  check "$c: the last caller's line shows" "│caller 099 "
  local fds1
  for _ in $(seq 300); do
    fds1=$(ls "/proc/$pid/fd" | wc -l)
    [ "$fds1" = "$fds0" ] && break
    sleep 0.1
  done
  [ "$fds1" = "$fds0" ] && ok "$c: descriptors as before ($fds0)" || fail "$c: descriptors $fds0 -> $fds1"
  capture_toggle
  if h logged "$dir/LOGFILE.TXT" "$dir/callers:1000000"; then
    ok "$c: every byte of each caller in the log, in order"
  else
    fail "$c: the log"
  fi
  quit "$c"
}

# 8. A flood at 1228800 bit/s with the capture on: all BELs, or random bytes
# (BELs, CRs and every other value among them). The resident set after
# start-up and at the end stay within 256 KiB of each other (a list that
# grew with every bell grew 38 MB in 20 s of BELs, 13 KiB a second of random
# bytes; an allocator's one-time step of some 150 KiB has been seen), and the
# count of open descriptors stays. ASan's quarantine would hold every freed
# block up to its limit, and its store of allocation stacks grows with every
# new path random data takes (some 3 KiB a second): both are off for this run.
# The release build stays flat to the KiB over 240 s (bench/soak.sh).
case_soak() {
  local what=$1 c="$1 flood of ${SOAK_SECONDS:-30} s"
  rm -f "$dir/LOGFILE.TXT"
  run_env="ASAN_OPTIONS=\$ASAN_OPTIONS:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:malloc_context_size=0" \
    start "$c" 1228800 n 8 1 || return
  capture_toggle
  local pid
  pid=$(pid_of_tolvarn)
  python3 - "$link" "$what" <<'PY' &
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NOCTTY)
while True:
    os.write(fd, b"\a" * 4096 if sys.argv[2] == "BEL" else os.urandom(4096))
PY
  local flood=$!
  pids+=("$flood")
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
  sleep 3
  local rss0 fds0 rss1 fds1
  rss0=$(rss) fds0=$(ls "/proc/$pid/fd" | wc -l)
  sleep "${SOAK_SECONDS:-30}"
  rss1=$(rss) fds1=$(ls "/proc/$pid/fd" | wc -l)
  kill "$flood"
  wait "$flood" 2>/dev/null
  local logged
  logged=$(stat -c %s "$dir/LOGFILE.TXT")
  [ "$logged" -gt 1000000 ] && ok "$c: the capture took it ($logged bytes)" || fail "$c: the capture has $logged bytes"
  [ $((rss1 - rss0)) -lt 256 ] && ok "$c: RSS flat ($rss0 -> $rss1 KiB)" || fail "$c: RSS grew $rss0 -> $rss1 KiB"
  [ "$fds0" = "$fds1" ] && ok "$c: descriptors flat ($fds0)" || fail "$c: descriptors $fds0 -> $fds1"
  capture_toggle
  quit "$c"
}

for case in case_full_disk "case_capture_file \"another user's link\"" \
  "case_capture_file \"the directory owner's link\"" "case_capture_file \"the user's own link\"" \
  "case_capture_file \"the user's own link to another user's link\"" "case_capture_file 'a FIFO with no reader'" \
  "case_command 'SHELL set'" "case_command 'SHELL a bare name'" "case_command 'SHELL unset'" \
  case_peer_back "case_signal SIGTERM" "case_signal SIGHUP" "case_signal SIGQUIT" "case_signal hang-up" \
  "case_signal 'hang-up, no SIGHUP'" "case_stop 'a job-control shell'" \
  "case_stop 'a caller that restores nothing'" case_listen "case_soak BEL" "case_soak random" \
  "case_paste 10000 1228800" "case_paste 2000 9600" case_resize; do
  [[ "$case" =~ ${2:-.} ]] || continue
  [ -n "${3:-}" ] && [[ "$case" =~ $3 ]] && continue
  SECONDS=0
  eval "$case"
  echo "  ($case: $SECONDS s)"
done

if [ "$fails" -gt 0 ]; then echo "$fails failed"; exit 1; fi
if [ "$skipped" -gt 0 ]; then echo "$skipped skipped, the rest passed"; exit 77; fi
echo "all passed"
