#!/usr/bin/env python3
"""Runs tolvarn, picocom and tio side by side on the same pseudo-terminal
traffic, each inside its own tmux server (a real terminal, no client
attached), and prints one table. bench/run builds what it needs and calls this.

Usage: suite.py TOLVARN RECEIVE_COST DOS_DIR [TOLVARN386 COM_COST]
Environment: BENCH_QUICK=1 for fewer runs and shorter floods; BENCH_RUNS,
BENCH_SECONDS and BENCH_KEYS override the counts.
"""
import contextlib
import fcntl
import os
import queue
import random
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
RUNS = int(os.environ.get("BENCH_RUNS", 1 if QUICK else 3))
SECONDS = float(os.environ.get("BENCH_SECONDS", 5 if QUICK else 30))
# The slower floods and the paced peers: a steady rate needs less time.
SLOW_SECONDS = min(SECONDS, 20)
PACED_BYTES = int(122880 * min(SECONDS, 10))
KEYS = int(os.environ.get("BENCH_KEYS", 200 if QUICK else 1000))
HZ = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PEERS = [p for p in ("picocom", "tio") if shutil.which(p)]


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ---- Processes -------------------------------------------------------------

def ticks(pid):
    """utime + stime of a process (all its threads), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def io(pid, key):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            k, v = line.split(":")
            if k == key:
                return int(v)
    raise KeyError(key)


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except FileNotFoundError:
        return []


def find(pid, name, depth=3):
    """The process called `name` at or below pid (tmux may start the pane's
    command through a shell)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            if f.read().strip() == name:
                return pid
    except FileNotFoundError:
        return None
    if depth:
        for c in children(pid):
            found = find(c, name, depth - 1)
            if found:
                return found
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Tmux:
    """One tmux server with one window running `command`, for one measurement,
    so that its CPU and what it reads belong to that program alone."""

    def __init__(self, cwd, command):
        self.sock = f"tolvarn-bench-{os.getpid()}-{random.randrange(1 << 30)}"
        # No user configuration; no renaming, which would read /proc while we count.
        self.cmd("-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "100", "-y", "30",
                 "-c", cwd, command, ";", "set", "-g", "-w", "automatic-rename", "off")
        self.server = int(self.cmd("display", "-p", "-t", "b", "#{pid}"))
        self.pane = int(self.cmd("display", "-p", "-t", "b", "#{pane_pid}"))

    def cmd(self, *args):
        return subprocess.run(["tmux", "-L", self.sock, *args], check=True,
                              capture_output=True, text=True).stdout.strip()

    def keys(self, *keys):
        self.cmd("send-keys", "-t", "b", *keys)

    def screen(self):
        try:
            return self.cmd("capture-pane", "-p", "-t", "b")
        except subprocess.CalledProcessError:
            return ""

    def wait_for(self, text, secs=10):
        end = time.time() + secs
        while time.time() < end:
            if text in self.screen():
                return True
            time.sleep(0.05)
        return False

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True)


# ---- The line --------------------------------------------------------------

class Line:
    """The far end of the program's pseudo-terminal: written by the feeder,
    and read by a thread that timestamps whatever the program sends."""

    def __init__(self, fd):
        self.fd = fd
        tty.setraw(fd)
        self.got = queue.Queue()
        self.received = 0
        self.stop = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return
            t = time.perf_counter()
            self.received += len(data)
            self.got.put((t, data))

    def feed(self, data, reader, rate=None):
        """Writes `data` as fast as the reader takes it (the kernel blocks the
        writer), or paced at `rate` bytes a second; returns when the reading
        process has read it all (its rchar: a pty holds written bytes in the
        kernel, out of sight of the writer)."""
        view = memoryview(data)
        goal = io(reader, "rchar") + len(data)
        start = time.perf_counter()
        i = 0
        while i < len(view):
            if rate:
                due = int((time.perf_counter() - start) * rate) + 64
                if due <= i:
                    time.sleep(0.0005)
                    continue
                i += os.write(self.fd, view[i:min(due, i + 4096)])
            else:
                i += os.write(self.fd, view[i:i + 4096])
        while io(reader, "rchar") < goal:
            time.sleep(0.0005)
        return start, time.perf_counter()

    def close(self):
        self.stop = True
        self.thread.join()


def open_link(path, secs=10):
    end = time.time() + secs
    while not os.path.islink(path):
        if time.time() > end:
            raise RuntimeError(f"no link at {path}")
        time.sleep(0.05)
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    return Line(fd)


# ---- Traffic and the log -------------------------------------------------

def flood_bytes(n):
    """Varied bytes, every value in each 256: a fresh permutation each block."""
    rng = random.Random(7)
    out = bytearray()
    block = list(range(256))
    while len(out) < n:
        rng.shuffle(block)
        out += bytes(block)
    return bytes(out[:n])


def record_format(data):
    """What the log holds for `data`: CR -> CR CR LF, LF -> CR LF."""
    return b"\r\r\n".join(part.replace(b"\n", b"\r\n") for part in data.split(b"\r"))


def unrecord(log):
    """The characters a log records: CR CR LF is a CR, CR LF an LF."""
    out = bytearray()
    i, n = 0, len(log)
    while i < n:
        b = log[i]
        if b == 13 and log[i + 1:i + 3] == b"\r\n":
            out.append(13)
            i += 3
        elif b == 13 and log[i + 1:i + 2] == b"\n":
            out.append(10)
            i += 2
        else:
            out.append(b)
            i += 1
    return bytes(out)


def losses(sent, got, k=12, window=1 << 16):
    """(characters lost, characters changed) taking `got` for `sent` with some
    characters dropped (an overrun) or altered: after a mismatch, the next
    place where k characters agree again."""
    lost = changed = 0
    i = j = 0
    while j < len(got) and i < len(sent):
        if sent[i] == got[j]:
            i += 1
            j += 1
            continue
        probe = got[j:j + k]
        at = sent.find(probe, i, i + window + len(probe)) if len(probe) == k else -1
        if at > i:
            lost += at - i
            i = at
        else:
            changed += 1
            i += 1
            j += 1
    return lost + (len(sent) - i), changed + (len(got) - j)


# ---- One flood -------------------------------------------------------------

def measure(tm, pid, line, data, rate=None, log=None):
    """Feeds `data` and counts the program's and the terminal's CPU and what the
    program wrote to its terminal, up to the point where the terminal is quiet."""
    time.sleep(0.3)
    size = lambda: os.path.getsize(log) if log and os.path.exists(log) else 0
    before = ticks(pid), ticks(tm.server), io(pid, "wchar"), size(), line.received
    t0, t1 = line.feed(data, pid, rate)
    # The terminal may still be drawing what the program wrote last.
    last, quiet = None, time.time() + 5
    while time.time() < quiet:
        now = io(tm.server, "rchar"), ticks(tm.server), ticks(pid)
        if now == last:
            break
        last = now
        time.sleep(0.3)
    after = ticks(pid), ticks(tm.server), io(pid, "wchar"), size(), line.received
    mb = len(data) / 1e6
    return {
        "seconds": t1 - t0,
        "cpu_prog": (after[0] - before[0]) / HZ / mb,
        "cpu_term": (after[1] - before[1]) / HZ / mb,
        "cpu_total": (after[0] + after[1] - before[0] - before[1]) / HZ / mb,
        # What the program wrote less what went to the log and the line.
        # (tmux's own reads are no measure: escape sequences in the peers'
        # raw output make it read /etc/passwd.)
        "term_per_byte": (after[2] - before[2] - (after[3] - before[3]) - (after[4] - before[4])) / len(data),
    }


@contextlib.contextmanager
def tolvarn_session(binary, baud, bits):
    """tolvarn in a tmux server of its own, port 0 on a pty whose far end is
    the Line yielded with the tmux server and the working directory."""
    d = tempfile.mkdtemp(prefix="tolvarn-bench-")
    link = f"{d}/ttyS0"
    tm = Tmux(d, f"env TERM=xterm-256color TOLVARN_BOARD=port0=pty:{link} "
                 f"{binary} 300 5 0 {baud} n {bits} 1")
    line = None
    try:
        line = open_link(link)
        if not tm.wait_for("TOLVARN"):
            raise RuntimeError("tolvarn did not start:\n" + tm.screen())
        yield tm, line, d
    finally:
        if line:
            line.close()
        tm.close()
        shutil.rmtree(d, ignore_errors=True)


def tolvarn_flood(binary, baud, bits, secs):
    chars_per_s = baud / (bits + 2)  # start and stop bits, no parity
    n = int(chars_per_s * secs)
    data = flood_bytes(n)
    with tolvarn_session(binary, baud, bits) as (tm, line, d):
        pid = find(tm.pane, os.path.basename(binary.split()[0]))
        tm.keys("M-l")  # the capture on; the program sends a 0 byte for it
        r = measure(tm, pid, line, data, log=f"{d}/LOGFILE.TXT")
        r["rate"] = n / r["seconds"] / chars_per_s
        r["hwm"] = status(pid, "VmHWM")
        tm.keys("M-l")  # the capture off: LOGFILE.TXT complete
        time.sleep(0.3)
        tm.keys("M-x")
        end = time.time() + 10
        while alive(pid) and time.time() < end:
            time.sleep(0.05)
        with open(f"{d}/LOGFILE.TXT", "rb") as f:
            got = f.read()
        sent = data if bits == 8 else bytes(b & ((1 << bits) - 1) for b in data)
        expected = record_format(sent)
        r["sent"] = n
        r["log"] = len(got)
        r["log_expected"] = len(expected)
        r["identical"] = got == expected
        r["lost"], r["changed"] = (0, 0) if got == expected else losses(sent, unrecord(got))
        return r


def peer_command(peer, dev, baud):
    if peer == "picocom":
        return f"picocom -q -l -b {baud} {dev}"
    return f"tio -b {baud} {dev}"


def peer_session(peer, baud):
    """A pseudo-terminal pair: the peer opens one end, the feeder holds the other."""
    master, slave = os.openpty()
    tty.setraw(slave)
    dev = os.ttyname(slave)
    d = tempfile.mkdtemp(prefix="tolvarn-bench-")
    tm = Tmux(d, f"env TERM=xterm-256color {peer_command(peer, dev, baud)}")
    time.sleep(1.0)  # the peer has opened and set up the line
    pid = find(tm.pane, peer)
    if not pid:
        tm.close()
        raise RuntimeError(f"{peer} did not start:\n" + tm.screen())
    line = Line(master)
    return tm, pid, line, slave, d


def peer_flood(peer, n, rate=None):
    data = flood_bytes(n)
    tm, pid, line, slave, d = peer_session(peer, 115200)
    try:
        r = measure(tm, pid, line, data, rate)
        r["hwm"] = status(pid, "VmHWM")
        r["sent"] = n
        return r
    finally:
        line.close()
        tm.close()
        os.close(line.fd)
        os.close(slave)
        shutil.rmtree(d, ignore_errors=True)


# ---- Key to line -----------------------------------------------------------

class KeySender:
    """A tmux control client that types into one program's pane, and the
    line that program's bytes come out on."""

    def __init__(self, name, tm, line, pid, line_path):
        self.name, self.line, self.pid = name, line, pid
        self.term_path = tm.cmd("display", "-p", "-t", "b", "#{pane_tty}")
        self.line_path = line_path
        self.ctl = subprocess.Popen(["tmux", "-L", tm.sock, "-C", "attach", "-t", "b"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
        threading.Thread(target=lambda: [None for _ in self.ctl.stdout], daemon=True).start()
        self.times, self.missed = [], 0

    def key(self, ch):
        """Sends one letter and times it until its byte comes out on the line."""
        t0 = time.perf_counter()
        self.ctl.stdin.write(f"send-keys -t b -l {ch}\n".encode())
        self.ctl.stdin.flush()
        try:
            t1, data = self.line.got.get(timeout=2)
            if data[:1] == ch.encode():
                self.times.append(t1 - t0)
            else:
                self.missed += 1
        except queue.Empty:
            self.missed += 1

    def fds(self):
        """The program's descriptors for its terminal and its line, and its threads."""
        term, line = set(), set()
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue
            if target in (self.term_path, "/dev/tty"):  # the pane's pty, or opened as the tty
                term.add(int(fd))
            elif target == self.line_path:
                line.add(int(fd))
        return term, line, [int(t) for t in os.listdir(f"/proc/{self.pid}/task")]

    def close(self):
        self.ctl.stdin.close()
        self.ctl.wait(timeout=5)


class SyscallTrace:
    """The kernel's record of the programs' reads and writes (tracefs, root
    only), timestamped where they happen: what a program takes from having
    read a key to handing its byte to the line, without the wakes, tmux and
    the ptys that every program's key to line shares."""
    ROOT = "/sys/kernel/tracing"
    EVENTS = ("raw_syscalls/sys_enter", "raw_syscalls/sys_exit")

    def __init__(self, tids):
        self.ok = os.geteuid() == 0 and os.access(f"{self.ROOT}/trace", os.W_OK)
        if not self.ok:
            return
        pids = "||".join(f"common_pid=={t}" for t in tids)
        try:
            # put back as found when done
            self.saved = {name: self._r(name) for name in ("buffer_size_kb", "trace_clock")}
            self.saved["trace_clock"] = re.search(r"\[(\S+)\]", self.saved["trace_clock"]).group(1)
            self._w("tracing_on", "0")
            self._w("trace", "")
            self._w("buffer_size_kb", "4096")  # a CPU
            self._w("trace_clock", "mono")
            for e in self.EVENTS:
                self._w(f"events/{e}/filter", f"({pids})&&(id==0||id==1)")
                self._w(f"events/{e}/enable", "1")
            self._w("tracing_on", "1")
        except (OSError, AttributeError):
            try:
                self.stop()
            except OSError:
                pass
            self.ok = False

    def _r(self, name):
        with open(f"{self.ROOT}/{name}") as f:
            return f.read().strip()

    def _w(self, name, value):
        with open(f"{self.ROOT}/{name}", "w") as f:
            f.write(value)

    def stop(self):
        """Ends the record; gives its lines (none when there was no record)."""
        if not self.ok:
            return []
        self._w("tracing_on", "0")
        lines = self._r("trace").splitlines()
        for e in self.EVENTS:
            self._w(f"events/{e}/enable", "0")
            self._w(f"events/{e}/filter", "0")
        self._w("trace", "")
        for name, value in getattr(self, "saved", {}).items():
            self._w(name, value)
        return lines

    @staticmethod
    def own_times(lines, senders):
        """For each program, the time from each read of its terminal that got
        a key to its next write on the line (us)."""
        owner, term, line = {}, {}, {}
        for s in senders:
            t, l, tids = s.fds()
            term[s.name], line[s.name] = t, l
            owner.update({tid: s.name for tid in tids})
        got = re.compile(r"-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+): sys_(enter|exit): NR (\d+) (.*)$")
        entered, read_at, out = {}, {}, {s.name: [] for s in senders}
        for text in lines:
            m = got.search(text)
            if not m or int(m.group(1)) not in owner:
                continue
            tid, t, kind, nr, rest = int(m.group(1)), float(m.group(2)), m.group(3), m.group(4), m.group(5)
            name = owner[tid]
            if kind == "enter":
                fd = int(rest[1:].split(",")[0], 16)
                entered[tid] = fd
                if nr == "1" and fd in line[name] and name in read_at:
                    out[name].append((t - read_at.pop(name)) * 1e6)
            elif tid in entered:
                fd = entered.pop(tid)
                if nr == "0" and fd in term[name] and int(rest.split("= ")[1]) > 0:
                    read_at[name] = t
        return out


@contextlib.contextmanager
def peer_keys_session(peer):
    """A peer on a pty pair, as a KeySender's program."""
    tm, pid, line, slave, d = peer_session(peer, 115200)
    try:
        yield tm, line, pid, os.ttyname(slave)
    finally:
        line.close()
        tm.close()
        os.close(line.fd)
        os.close(slave)
        shutil.rmtree(d, ignore_errors=True)


def latencies(binary, com):
    """Key to line for the builds (com: the runner with the .COM) and the
    peers, all running at once: the keys go to each in turn, in an order
    shuffled every round, so that every program's keys meet the machine in
    the same states and the ratios compare like with like (one program's
    keys after another's moved the ratios by a tenth and more from run to
    run). Each program's own part, read to write, comes from the kernel's
    record where the bench may keep one."""
    progs = [("tolvarn", binary)] + ([("tolvarn386", com)] if com else [])
    progs += [(peer, None) for peer in PEERS]
    with contextlib.ExitStack() as stack:
        senders = []
        for name, prog in progs:
            if prog:
                tm, line, d = stack.enter_context(tolvarn_session(prog, 115200, 8))
                pid, line_path = find(tm.pane, os.path.basename(prog.split()[0])), "/dev/ptmx"
            else:
                tm, line, pid, line_path = stack.enter_context(peer_keys_session(name))
            sender = KeySender(name, tm, line, pid, line_path)
            stack.callback(sender.close)
            senders.append(sender)
        time.sleep(0.5)
        for s in senders:
            while not s.line.got.empty():
                s.line.got.get()
        trace = SyscallTrace([t for s in senders for t in s.fds()[2]])
        rng = random.Random(3)
        order = list(senders)
        try:
            for i in range(KEYS):
                if i % 100 == 0:
                    log(f"latency: key {i + 1} of {KEYS} to each")
                rng.shuffle(order)
                for s in order:
                    s.key(chr(ord("a") + i % 26))
                    time.sleep(rng.uniform(0.002, 0.006))
        finally:
            lines = trace.stop()
        own = SyscallTrace.own_times(lines, senders) if lines else {}
        figures = {}
        for s in senders:
            out = sorted(s.times)
            figures[s.name] = {"median": statistics.median(out) * 1e3,
                               "p99": out[min(len(out) - 1, int(len(out) * 0.99))] * 1e3,
                               "keys": len(out), "missed": s.missed,
                               "traced": bool(lines),
                               "own": statistics.median(own[s.name]) if own.get(s.name) else None}
    return progs, figures


# ---- What the terminal is sent ------------------------------------------

def text_lines(n):
    """Printable text in lines of 40-75 characters, each ended CR LF."""
    rng = random.Random(11)
    words = [w.encode() for w in "the quick brown fox jumps over a lazy dog while seven tall "
             "ships sail past 42 harbours, 1200 baud; OK! (done) [next] {more}".split()]
    out = bytearray()
    while len(out) < n:
        line = bytearray()
        goal = rng.randrange(40, 76)
        while len(line) < goal:
            line += rng.choice(words) + b" "
        out += line[:goal].rstrip() + b"\r\n"
    return bytes(out[:n])


def printable_text(n):
    """The same words with no line ends: the pane wraps them at its edge."""
    return text_lines(2 * n).replace(b"\r\n", b" ")[:n]


def terminal_bytes(binary, trickle_chars, stream_secs):
    """Bytes tolvarn writes to its terminal per byte received, text shown in
    the receive pane: a trickle of one character every 10 ms (printable text,
    then lines ended CR LF, each of which the pane shows with an empty row
    after it), then a steady stream of such lines at 115200 bit/s (capture
    off: all it writes goes to the terminal or the line)."""
    out = {}
    with tolvarn_session(binary, 115200, 8) as (tm, line, _):
        pid = find(tm.pane, "tolvarn")
        time.sleep(0.5)
        for key, data in (("trickle", printable_text(trickle_chars)),
                          ("trickle_lines", text_lines(trickle_chars))):
            before = io(pid, "wchar"), line.received
            goal = io(pid, "rchar") + len(data)
            t0 = time.perf_counter()
            for i, b in enumerate(data):
                due = t0 + i * 0.01
                while time.perf_counter() < due:
                    time.sleep(0.001)
                os.write(line.fd, bytes([b]))
            while io(pid, "rchar") < goal:
                time.sleep(0.0005)
            time.sleep(0.3)  # the last frame
            after = io(pid, "wchar"), line.received
            out[key] = (after[0] - before[0] - (after[1] - before[1])) / len(data)
        data = text_lines(int(11520 * stream_secs))
        r = measure(tm, pid, line, data, rate=11520)
        out["stream"] = r["term_per_byte"]
    return out


def terminal_instructions(binary, chars, rate):
    """Host instructions the terminal side spends per received character:
    tolvarn under callgrind counting only inside the terminal's look
    (Terminal::poll: the frame, its sequences and glyphs, the keys), text
    lines arriving at `rate` characters a second. Under callgrind the
    program runs slower, so fewer characters fall in a frame than at full
    speed: an upper bound."""
    d = tempfile.mkdtemp(prefix="tolvarn-bench-")
    out = f"{d}/cg.out"
    try:
        wrapped = (f"valgrind --tool=callgrind --toggle-collect=emu::Terminal::poll* "
                   f"--callgrind-out-file={out} {binary}")
        with tolvarn_session(wrapped, 115200, 8) as (tm, line, _):
            pid = find(tm.pane, "callgrind-amd64")
            time.sleep(1)
            data = text_lines(chars) if rate > 1000 else printable_text(chars)
            step = max(1, int(rate / 100))
            t0 = time.perf_counter()
            for i in range(0, len(data), step):
                while time.perf_counter() < t0 + i / rate:
                    time.sleep(0.001)
                os.write(line.fd, data[i:i + step])
            time.sleep(1)  # the last frame
            tm.keys("M-x")
            end = time.time() + 30
            while pid and alive(pid) and time.time() < end:
                time.sleep(0.1)
        with open(out) as f:
            total = next(int(l.split()[1]) for l in f if l.startswith("summary:"))
        return total / len(data)
    finally:
        shutil.rmtree(d, ignore_errors=True)


# ---- The rest --------------------------------------------------------------

def callgrind_cost(binary):
    """Instructions per character: two fixed floods, the difference in
    instructions over the difference in characters (start-up cancels)."""
    counts = {}
    d = tempfile.mkdtemp(prefix="tolvarn-bench-")
    try:
        for n in (50000, 100000):
            out = f"{d}/cg.{n}"
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary, str(n)],
                           check=True, capture_output=True, cwd=d)
            with open(out) as f:
                counts[n] = next(int(l.split()[1]) for l in f if l.startswith("summary:"))
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return (counts[100000] - counts[50000]) / 50000


def idle(binary, com=None):
    env = dict(os.environ, COM=com) if com else None
    out = subprocess.run(["bash", f"{HERE}/idle.sh", binary, "10"], check=True,
                         capture_output=True, text=True, env=env).stdout
    return float(out.split("idle CPU: ")[1].split("%")[0])


def runner_cost(com_cost, com, profile, rate):
    """The 386 runner on a profile at its rate: host instructions per
    received character and per guest instruction (two floods' difference)."""
    host, guest = {}, {}
    d = tempfile.mkdtemp(prefix="tolvarn-bench-")
    try:
        for n in (2000, 4000):
            out = f"{d}/cg.{n}"
            r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", com_cost, com,
                                str(n), profile, str(rate)], check=True, capture_output=True, cwd=d, text=True)
            guest[n] = int(r.stdout.split("characters, ")[1].split()[0])
            with open(out) as f:
                host[n] = next(int(l.split()[1]) for l in f if l.startswith("summary:"))
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return (host[4000] - host[2000]) / 2000, (host[4000] - host[2000]) / (guest[4000] - guest[2000])


# Each CPU profile of the runner, and the line rate it is to hold in real time.
PROFILES = [("386dx-33", 38400), ("486dx2-66", 115200), ("pentium-133", 307200)]


def dos_sizes(dos_dir):
    """What tests/dos/run.sh reports: the file's size, and the paragraphs the
    program keeps after start-up (the linker's __resident_paras)."""
    size = os.path.getsize(f"{dos_dir}/TOLVARN.COM")
    nm = subprocess.run(["nm", f"{dos_dir}/TOLVARN.elf"], check=True, capture_output=True, text=True).stdout
    paras = next(int(l.split()[0], 16) for l in nm.splitlines() if l.split()[2:] == ["__resident_paras"])
    return size, paras * 16


# ---- The table -------------------------------------------------------------

def latency_table(progs, lat):
    out = ["Key to line (tmux control client send-keys -> byte read on the pty, the programs side by"
           " side, a key to each in turn), 115200 bit/s; own: the program's read of the key to its"
           " write on the line, median (kernel's record):"]
    for name, l in lat.items():
        own = (f"{l['own']:.0f} us" if l["own"] is not None else
               "none seen" if l["traced"] else "skipped (no tracefs to write)")
        out.append(f"  {name:10} median {l['median']:.3f} ms  p99 {l['p99']:.3f} ms  own {own}"
                   f"  ({l['keys']} keys, {l['missed']} missed)")
    for name in [n for n, prog in progs if prog]:
        for peer in PEERS:
            out.append(f"  {name} / {peer} median latency: {lat[name]['median'] / lat[peer]['median']:.2f}x"
                       " (goal <= 1)")
    return out


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    if sys.argv[1:2] == ["--terminal"]:  # that figure alone: suite.py --terminal TOLVARN
        t = terminal_bytes(sys.argv[2], 300, 5)
        print(f"terminal bytes per received byte: trickle {t['trickle']:.3f} (lines {t['trickle_lines']:.3f}), "
              f"stream {t['stream']:.3f}")
        return
    if sys.argv[1:2] == ["--latency"]:  # that figure alone: suite.py --latency TOLVARN [RUNNER COM]
        progs, lat = latencies(sys.argv[2], " ".join(sys.argv[3:5]) or None)
        for line in latency_table(progs, lat):
            print(line)
        return
    binary, cost_bin, dos_dir = sys.argv[1:4]
    runner, com_cost = (sys.argv[4:6] + [None, None])[:2]
    com_file = f"{dos_dir}/TOLVARN.COM"
    log(f"{RUNS} run(s) each, {SECONDS:g} s of line time a flood, {KEYS} keys; peers: {' '.join(PEERS) or 'none'}")
    floods = [("1228800 8N1", 1228800, 8, SECONDS), ("1228800 5N1", 1228800, 5, SECONDS),
              ("115200 8N1", 115200, 8, SLOW_SECONDS), ("9600 8N1", 9600, 8, SLOW_SECONDS)]
    rows = []  # (flood, program, runs)
    for name, baud, bits, secs in floods:
        # At the top rate the peers run in the same rounds as tolvarn, one
        # run of each after the other, so that the machine's load drifts
        # over all of them alike and the ratios compare like with like.
        compared = baud == 1228800 and bits == 8
        n = int(baud / (bits + 2) * secs)
        peers = [(peer + paced, rate, size) for peer in PEERS if compared
                 for paced, rate, size in (("", None, n), (" paced", baud / 10, min(n, PACED_BYTES)))]
        runs = {"tolvarn": []}
        runs.update({p: [] for p, _, _ in peers})
        for i in range(RUNS):
            log(f"flood {name}: tolvarn, run {i + 1}")
            runs["tolvarn"].append(tolvarn_flood(binary, baud, bits, secs))
            for prog, rate, size in peers:
                log(f"flood {name}: {prog}, run {i + 1}")
                runs[prog].append(peer_flood(prog.split()[0], size, rate))
        rows += [(name, prog, r) for prog, r in runs.items()]
    # The .COM on the 386, each profile at the rate it is to hold in real time.
    com_rows = []
    if runner:
        for prof, baud in PROFILES:
            runs = []
            for i in range(RUNS):
                log(f"flood {baud} 8N1: tolvarn386 --cpu={prof}, run {i + 1}")
                runs.append(tolvarn_flood(f"{runner} --cpu={prof} {com_file}", baud, 8, SLOW_SECONDS))
            com_rows.append((prof, baud, runs))
    lat_progs, lat = latencies(binary, f"{runner} {com_file}" if runner else None)
    log("terminal bytes per received byte")
    term = terminal_bytes(binary, 300 if QUICK else 1000, SLOW_SECONDS)
    log("the terminal's instructions (callgrind)")
    term_cost = {"stream": terminal_instructions(binary, 11520 * (2 if QUICK else 5), 11520),
                 "trickle": terminal_instructions(binary, 300, 100)}
    log("instructions per character (callgrind)")
    cost = callgrind_cost(cost_bin)
    log("idle")
    idles = [idle(binary) for _ in range(1 if QUICK else 2)]
    com_idles = [idle(runner, com_file) for _ in range(1 if QUICK else 2)] if runner else []
    if com_cost:
        log("the runner's instructions (callgrind)")
        runner_costs = [(name, rate) + runner_cost(com_cost, com_file, name, rate) for name, rate in PROFILES]
    com, resident = dos_sizes(dos_dir)

    p = print
    p(f"\nTOLVARN benchmarks: medians of {RUNS} run(s); MB = 10^6 bytes; CPU = utime+stime from /proc")
    p(f"Receive floods of shuffled bytes 00-FF, capture on ({SECONDS:g} s of line time at 1228800, "
      f"{SLOW_SECONDS:g} s slower; the peers on a pty pair, unpaced, and paced at 122880 B/s for "
      f"{PACED_BYTES} B):")
    hdr = ("flood", "program", "sent B", "lost", "changed", "log = record(sent)", "rate/line",
           "s", "CPU prog s/MB", "CPU tmux s/MB", "CPU sum s/MB", "term B/B", "VmHWM KiB")
    table = [hdr]
    best = {}
    for name, prog, runs in rows:
        is_t = prog == "tolvarn"
        table.append((name, prog, str(runs[0]["sent"]),
                      str(max(r["lost"] for r in runs)) if is_t else "-",
                      str(max(r["changed"] for r in runs)) if is_t else "-",
                      (("yes" if all(r["identical"] for r in runs) else "NO") +
                       f" ({int(med(runs, 'log'))}/{int(med(runs, 'log_expected'))})") if is_t else "-",
                      f"{med(runs, 'rate'):.4f}" if is_t else "-",
                      f"{med(runs, 'seconds'):.1f}",
                      f"{med(runs, 'cpu_prog'):.3f}", f"{med(runs, 'cpu_term'):.3f}",
                      f"{med(runs, 'cpu_total'):.3f}", f"{med(runs, 'term_per_byte'):.3f}",
                      str(int(med(runs, 'hwm')) // 1024)))
        if not is_t:
            best[prog] = med(runs, "cpu_total")
    widths = [max(len(r[i]) for r in table) for i in range(len(hdr))]
    for r in table:
        p("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    t_main = med(rows[0][2], "cpu_total")
    for prog, c in best.items():
        p(f"  tolvarn / {prog}: CPU (program + tmux) per MB {t_main / c:.2f}x, "
          f"terminal bytes per byte {med(rows[0][2], 'term_per_byte') / next(med(r, 'term_per_byte') for _, q, r in rows if q == prog):.2f}x")
    for kind, group in (("unpaced", {k: v for k, v in best.items() if not k.endswith("paced")}),
                        ("paced", {k: v for k, v in best.items() if k.endswith("paced")})):
        if group:
            b = min(group, key=group.get)
            p(f"  goal CPU sum <= better peer, {kind} ({b}, {group[b]:.3f} s/MB): "
              f"{'met' if t_main <= group[b] else 'MISSED'} ({t_main:.3f} s/MB)")
    if com_rows:
        p("TOLVARN.COM on the 386 (tolvarn386), each profile at the rate it is to hold in real time, "
          f"{SLOW_SECONDS:g} s floods, capture on:")
        for prof, baud, runs in com_rows:
            held = all(r["identical"] for r in runs) and min(r["rate"] for r in runs) > 0.98
            p(f"  {prof:12} {baud:6} bit/s: {'held' if held else 'NOT held'}"
              f" (lost {max(r['lost'] for r in runs)}, rate/line {med(runs, 'rate'):.4f}),"
              f" CPU sum {med(runs, 'cpu_total'):.3f} s/MB"
              + "".join(f" = {med(runs, 'cpu_total') / c:.2f}x {q}" for q, c in best.items()) +
              f", term B/B {med(runs, 'term_per_byte'):.3f}, VmHWM {int(med(runs, 'hwm')) // 1024} KiB")
    for line in latency_table(lat_progs, lat):
        p(line)
    p("Terminal bytes per received byte, text in the receive pane (goal <= 1.2):")
    p(f"  trickle of printable text, a character every 10 ms: {term['trickle']:.3f}; "
      f"stream of lines at 115200 8N1 ({SLOW_SECONDS:g} s): {term['stream']:.3f}")
    p(f"  trickle of lines ended CR LF (two scrolls a line, each new row's two border glyphs"
      f" drawn): {term['trickle_lines']:.3f}")
    p(f"  the terminal side's host instructions per received character (callgrind, inside its look):"
      f" stream of lines at 115200 {term_cost['stream']:.0f}, trickle of a character every 10 ms"
      f" {term_cost['trickle']:.0f}")
    p(f"Instructions per received character (callgrind, receive_cost 100000 - 50000): {cost:.1f} (goal <= 2000)")
    p(f"Idle CPU over 10 s: {statistics.median(idles):.2f}% of one core (goal <= 0.5%)")
    if com_idles:
        p(f"Idle CPU over 10 s, tolvarn386: {statistics.median(com_idles):.2f}% of one core (goal <= 0.5%)")
    if com_cost:
        p("The runner (callgrind, com_cost 4000 - 2000), host instructions per received character and per guest"
          " instruction (goal <= 100):")
        for name, rate, per_char, per_guest in runner_costs:
            p(f"  {name} at {rate}: {per_char:.0f} per character, {per_guest:.1f} per guest instruction")
    p(f"Peak resident (VmHWM) of tolvarn in the 1228800 8N1 flood: {int(med(rows[0][2], 'hwm')) // 1024} KiB")
    p(f"TOLVARN.COM: {com} bytes; resident under DOS after start-up: {resident} bytes")


if __name__ == "__main__":
    main()
