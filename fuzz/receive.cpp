// The receive path with any line traffic, line errors and keys in between,
// command keys included, delivered to the running program.
//
// The input's first byte picks the line: bit 0 115200 instead of 9600 bit/s,
// bits 1-2 the port, bit 3 "e 7 1" instead of "n 8 1", bit 4 IRQ 10 instead
// of 5. Then pairs of (op, value), op & 7:
//   0, 1, 2  the byte `value` arrives: clean, with a parity error, with a
//            framing error; at the line rate (feed), or at once when op bit 3
//            is set (arrive: a burst can overrun the chip)
//   3        the key `value` (an ASCII code, scan code 0)
//   4        the extended key with scan code `value` (prefix E0 when op bit 4
//            is set); Alt-D and Alt-L become ops 5 and 6, Alt-X waits for the end
//   5        Alt-D, the interpreter passing `value` ms, or none when 0
//   6        Alt-L
//   7        (value + 1) x 100 us pass
// Every line is cabled to nothing, so what the program reads from its data
// port is exactly what the chip accepted from the line.
//
// Alt-L and Alt-D are typed only when the program has settled: no key
// waiting, nothing on the line or in the chip, no port touched for a while,
// not in the shell. There the frame, both panes and the indicators are
// compared with what they must show; at the end the log is compared with
// the record of what was read while the capture was on.
#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz/harness.h"
#include "pc/services.h"

using namespace fuzz;

namespace {

constexpr int64_t ready = 600 * ms;              // the frame is up and the loop runs
constexpr int64_t settle = 3 * ms;               // no port access for this long: settled
constexpr int64_t give_up = 120'000 * ms;        // settling that never comes is a fault
constexpr int64_t last_op = ready + 60'000 * ms; // ops after this are dropped
constexpr size_t max_keys = 1000;

constexpr uint8_t cyan = 0x03, light_red = 0x0C, light_green = 0x0A, grey = 0x07;
constexpr uint8_t alt_t = 0x14, alt_d = 0x20, alt_l = 0x26, alt_x = 0x2D;

// One pane as the console's rules write it: CR to the left edge, LF a row
// down, BS one back unless at the edge, BEL nothing, anything else a cell;
// at the right edge the next row, at the bottom the pane scrolls. The program
// writes a CR as CR LF.
struct Pane {
    int left, top, right, bottom;
    std::vector<uint16_t> cells;
    int x, y;

    void reset(uint16_t blank) {
        cells.assign((size_t)((right - left + 1) * (bottom - top + 1)), blank);
        x = left;
        y = top;
    }
    size_t index(int cx, int cy) const {
        return (size_t)((cy - top) * (right - left + 1) + (cx - left));
    }
    uint16_t &at(int cx, int cy) { return cells[index(cx, cy)]; }
    uint16_t at(int cx, int cy) const { return cells[index(cx, cy)]; }
    void down(uint8_t attr) {
        if (y < bottom) {
            ++y;
            return;
        }
        size_t width = (size_t)(right - left + 1);
        std::copy(cells.begin() + (long)width, cells.end(), cells.begin());
        std::fill(cells.end() - (long)width, cells.end(), (uint16_t)(' ' | attr << 8));
    }
    void write(uint8_t c, uint8_t attr) {
        switch (c) {
        case 7: return;
        case 8:
            if (x > left) --x;
            return;
        case 13: x = left; return;
        case 10: down(attr); return;
        default:
            at(x, y) = (uint16_t)(c | attr << 8);
            if (++x <= right) return;
            x = left;
            down(attr);
        }
    }
    void pane_char(uint8_t c, uint8_t attr) {
        write(c, attr);
        if (c == 13) write(10, attr);
    }
};

// What a key puts in the transmit queue: its character, or 0 for an
// extended key (the runtime's getch takes E0 with a scan code as a grey
// key's prefix too; E0 with none is the character E0h).
uint8_t queued(uint16_t key) {
    uint8_t ascii = (uint8_t)key;
    return ascii == 0 || (ascii == 0xE0 && key >> 8) ? 0 : ascii;
}
bool command(uint16_t key, uint8_t scan) {
    return queued(key) == 0 && key >> 8 == scan;
}

struct Run {
    // The line
    int port = 0;
    uint16_t control = 0, data = 0;
    uint8_t data_mask = 0xFF;
    bool parity = false;
    // The ops and where the driver is
    const uint8_t *ops = nullptr;
    size_t n_ops = 0, next = 0;
    enum { go, settled, child_started } wait = go;
    int64_t waiting_since = 0;
    // What was given to the program
    // Bytes as the chip keeps them, with when they complete: a byte fed
    // waits for those before it on the line, one arriving at once does not.
    struct Arrival {
        int64_t when;
        int64_t call; // the platform call it came in, -1 for a fed byte
        uint8_t byte;
    };
    std::vector<Arrival> arrivals;
    int64_t line_busy_until = 0;
    std::vector<uint16_t> keys;
    int rts_toggles = 0;
    int log_toggles = 0;
    std::vector<size_t> capture_marks; // trace sizes at each Alt-L
    // The shell stand-in
    int64_t child_ms = 0;
    int children = 0, children_before = 0;
    bool in_child = false;
    size_t child_from = 0;
    int64_t child_until = 0;
    int64_t shell_over = 0;                        // the program has put the screen back by then
    std::vector<std::pair<size_t, size_t>> hidden; // trace ranges read while the shell ran
    // The panes as they must look, up to `seen` in the trace
    Pane rx{2, 2, 79, 15, {}, 0, 0}, tx{2, 17, 79, 22, {}, 0, 0};
    size_t seen = 0, shells_seen = 0;
    // The screen as it was drawn, for the frame
    Video frame;
    bool have_frame = false;
    int checks = 0;
};
Run run;

bool line_quiet() {
    return pc.now > run.line_busy_until &&
           pc.board.chip(run.port).rx_waiting(Board::channel(run.port)) == 0;
}

bool beeping() {
    return !pc.speaker.empty() && pc.speaker.back().hz == 800;
}

bool settled() {
    return !run.in_child && pc.in_interrupt == 0 && pc.typeahead.empty() && pc.keys.empty() &&
           bios_keys_empty(pc) && line_quiet() && !beeping() &&
           (pc.trace.empty() || pc.trace.back().when + settle <= pc.now);
}

void check_screen();

// Brings the panes' models up to the end of the trace. Characters read while
// the shell ran were drawn on its screen and are gone with it when the
// program puts its own back; their cursor movement stays. Looked at only
// when the program has settled, so every shell seen so far is over.
void follow_trace() {
    std::vector<uint16_t> under_shell;
    bool in_shell = false;
    auto &hidden = run.hidden;
    for (; run.seen < pc.trace.size(); ++run.seen) {
        const PortAccess &a = pc.trace[run.seen];
        if (a.port != run.data) continue;
        if (a.write) {
            run.tx.pane_char(a.value, grey);
            continue;
        }
        while (run.shells_seen < hidden.size() && run.seen >= hidden[run.shells_seen].second) {
            if (in_shell) run.rx.cells = under_shell;
            in_shell = false;
            ++run.shells_seen;
        }
        if (run.shells_seen < hidden.size() && run.seen >= hidden[run.shells_seen].first &&
            !in_shell) {
            under_shell = run.rx.cells;
            in_shell = true;
        }
        run.rx.pane_char((uint8_t)(a.value & run.data_mask), light_red);
    }
    if (in_shell) run.rx.cells = under_shell;
}

// The interpreter's stand-in: time passes with the line open, and the line
// is let go quiet before the program takes the screen back (see drive), so
// that every character read meanwhile is known to be under the restored screen.
void child_started() {
    run.in_child = true;
    ++run.children;
    run.child_from = pc.trace.size();
    run.child_until = pc.now + run.child_ms * ms;
}

void child_ended() {
    run.hidden.push_back({run.child_from, pc.trace.size()});
    run.shell_over = pc.now + 1 * ms;
    run.in_child = false;
}

// Keys beyond the first thousand are dropped, command keys excepted: past
// the queue's 255 each one beeps for 20 ms, and that much is enough.
// The BIOS's old keyboard calls, which the program reads with, pass over
// the enhanced keyboard's keys they do not know (F11, F12 and the like, and
// F0h fillers): those never reach the program.
bool old_bios_key(uint16_t key) {
    const uint8_t ascii = (uint8_t)key, scan = (uint8_t)(key >> 8);
    return !((ascii == 0 && scan > 0x84) || (ascii == 0xF0 && scan));
}

void push_key(uint16_t key, bool always = false) {
    if (run.keys.size() >= max_keys && !always) return;
    if (old_bios_key(key)) run.keys.push_back(key);
    if (command(key, alt_t)) ++run.rts_toggles;
    pc.typeahead.push_back(key);
}

void drive();
void drive_at(int64_t when) {
    pc.at(when, drive);
}

void receive(uint8_t op, uint8_t value) {
    static const uint8_t errors[3] = {0, rx_parity, rx_framing};
    uint8_t err = errors[op & 7];
    uint8_t kept = (uint8_t)(value & run.data_mask);
    int64_t t = pc.board.chip(run.port).char_time(Board::channel(run.port));
    if (op & 8) {
        pc.board.arrive(run.port, value, err);
        run.arrivals.push_back({pc.now, (int64_t)pc.calls, kept});
    } else {
        pc.board.feed(run.port, {value}, err);
        run.line_busy_until = std::max(run.line_busy_until, pc.now) + t;
        run.arrivals.push_back({run.line_busy_until, -1, kept});
    }
}

// Takes ops until one needs time to pass or the program to settle.
void drive() {
    if (!run.have_frame) {
        run.frame = pc.video;
        run.have_frame = true;
    }
    if (run.wait != Run::go) {
        bool done = run.wait == Run::settled ? settled() : run.children > run.children_before;
        if (!done) {
            if (pc.now - run.waiting_since > give_up)
                fail("the program never settled (%s)",
                     run.wait == Run::settled ? "keys or line busy" : "the shell never started");
            drive_at(pc.now + 1 * ms);
            return;
        }
        run.wait = Run::go;
    }
    while (run.next + 1 < run.n_ops && pc.now < last_op) {
        uint8_t op = run.ops[run.next], value = run.ops[run.next + 1];
        int kind = op & 7;
        if (kind == 4 && (value == alt_d || value == alt_l)) kind = value == alt_d ? 5 : 6;
        // While the shell closes, the line waits.
        const int64_t t = pc.board.chip(run.port).char_time(Board::channel(run.port));
        const bool closing =
            run.in_child &&
            std::max(pc.now, run.line_busy_until) + 2 * t + 1 * ms >= run.child_until;
        if (kind <= 2 && (closing || pc.now < run.shell_over)) {
            drive_at(std::max(pc.now + 100 * us, run.shell_over));
            return;
        }
        if ((kind == 5 || kind == 6) && !settled()) {
            run.wait = Run::settled;
            run.waiting_since = pc.now;
            drive_at(pc.now + 1 * ms);
            return;
        }
        run.next += 2;
        switch (kind) {
        case 0:
        case 1:
        case 2: receive(op, value); break;
        case 3: push_key(value); break;
        case 4:
            push_key(
                (uint16_t)((value == alt_x ? alt_x + 0x80 : value) << 8 | (op & 0x10 ? 0xE0 : 0)));
            break;
        case 5:
            check_screen();
            run.child_ms = value;
            pc.dos.child = value != 0;
            pc.dos.child_ns = value * ms;
            pc.dos.child_start = child_started;
            pc.dos.child_end = child_ended;
            run.children_before = run.children;
            push_key((uint16_t)(alt_d << 8), true);
            run.wait = value ? Run::child_started : Run::settled;
            run.waiting_since = pc.now;
            drive_at(pc.now + 100 * us);
            return;
        case 6:
            check_screen();
            run.capture_marks.push_back(pc.trace.size());
            ++run.log_toggles;
            push_key((uint16_t)(alt_l << 8), true);
            run.wait = Run::settled;
            run.waiting_since = pc.now;
            drive_at(pc.now + 100 * us);
            return;
        case 7: drive_at(pc.now + (value + 1) * 100 * us); return;
        }
    }
    // The end: once settled, the last look at the screen, then Alt-X.
    if (!settled()) {
        if (run.wait != Run::settled) run.waiting_since = pc.now;
        run.wait = Run::settled;
        drive_at(pc.now + 1 * ms);
        run.next = run.n_ops;
        return;
    }
    check_screen();
    // Its 0 byte is queued and, the line being idle, sent before the loop ends.
    push_key((uint16_t)(alt_x << 8), true);
}

// What the program read from its data port, and each read's place in the trace.
struct Read {
    size_t at;
    uint8_t c;
};
std::vector<Read> reads() {
    std::vector<Read> out;
    for (size_t i = 0; i < pc.trace.size(); ++i)
        if (!pc.trace[i].write && pc.trace[i].port == run.data)
            out.push_back({i, (uint8_t)(pc.trace[i].value & run.data_mask)}); // as shown
    return out;
}
std::string sent_bytes() {
    std::string out;
    for (auto &a : pc.trace)
        if (a.write && a.port == run.data) out += (char)a.value;
    return out;
}

bool frame_cell(int x, int y) {
    return y == 1 || y == 16 || y == 23 || ((x == 1 || x == 80) && y <= 23);
}

void check_screen() {
    ++run.checks;
    const Video &v = pc.video;
    const Video &f = run.frame;
    if ((uint8_t)cell(f, 1, 1) != 0xDA || (uint8_t)cell(f, 80, 23) != 0xD9 ||
        (uint8_t)cell(f, 1, 16) != 0xC3 || (uint8_t)cell(f, 80, 16) != 0xB4)
        fail("no frame on the screen at start: '%s'", shown(text(f)).c_str());
    // The frame changes only in the RTS indicator's colour and the log label.
    uint8_t rts_attr = run.rts_toggles == 0  ? (uint8_t)(cell(f, 2, 16) >> 8)
                       : run.rts_toggles % 2 ? light_red
                                             : light_green;
    const char *label = run.log_toggles == 0 ? nullptr : run.log_toggles % 2 ? "ON " : "OFF";
    for (int y = 1; y <= 25; ++y)
        for (int x = 1; x <= 80; ++x) {
            uint16_t want = y >= 24 ? (uint16_t)(' ' | grey << 8) : cell(f, x, y);
            if (y < 24 && !frame_cell(x, y)) continue;
            if (y == 16 && x >= 2 && x <= 79) want = (uint16_t)((want & 0xFF) | rts_attr << 8);
            if (y == 23 && x >= 69 && x <= 71 && label)
                want = (uint16_t)((want & 0xFF00) | (uint8_t)label[x - 69]);
            if (cell(v, x, y) != want)
                fail("check %d: cell (%d, %d) is %04X, not %04X (RTS toggled %d times, "
                     "log %d times)\n%s",
                     run.checks, x, y, cell(v, x, y), want, run.rts_toggles, run.log_toggles,
                     shown(text(v)).c_str());
        }
    if (pc.board.rts(run.port) != (run.rts_toggles % 2 == 1))
        fail("RTS is %d after %d toggles", (int)pc.board.rts(run.port), run.rts_toggles);

    // The panes: each character the program read or sent lands where the
    // pane's saved cursor says, so a cursor that left its pane shows.
    follow_trace();
    const Pane &rx = run.rx, &tx = run.tx;
    for (int y = rx.top; y <= rx.bottom; ++y)
        for (int x = rx.left; x <= rx.right; ++x)
            if (cell(v, x, y) != rx.at(x, y))
                fail("check %d: receive pane cell (%d, %d) is %04X, not %04X\n%s", run.checks, x, y,
                     cell(v, x, y), rx.at(x, y), shown(text(v)).c_str());
    // Typed characters take whatever colour was set last: only their place counts.
    for (int y = tx.top; y <= tx.bottom; ++y)
        for (int x = tx.left; x <= tx.right; ++x)
            if ((uint8_t)cell(v, x, y) != (uint8_t)tx.at(x, y))
                fail("check %d: transmit pane cell (%d, %d) holds %02X, not %02X\n%s", run.checks,
                     x, y, (uint8_t)cell(v, x, y), (uint8_t)tx.at(x, y), shown(text(v)).c_str());
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t line = data[0];
    run = Run{};
    run.rx.reset((uint16_t)(' ' | cyan << 8));
    run.tx.reset((uint16_t)(' ' | cyan << 8));
    run.port = (line >> 1) & 3;
    run.parity = line & 8;
    run.data_mask = run.parity ? 0x7F : 0xFF;
    int irq = line & 16 ? 10 : 5;
    run.control = (uint16_t)(0x300 + (run.port / 2) * 4 + (run.port % 2 ? 0 : 2));
    run.data = (uint16_t)(run.control + 1);
    run.ops = data + 1;
    run.n_ops = size - 1;

    fresh("irq=" + std::to_string(irq) + " port0=none port1=none port2=none port3=none");
    std::string log_path = pc.dos.cwd + "/LOGFILE.TXT";
    unlink(log_path.c_str());
    drive_at(ready);
    std::string args = "300 " + std::to_string(irq) + " " + std::to_string(run.port) +
                       (line & 1 ? " 115200" : " 9600") + (run.parity ? " e 7 1" : " n 8 1");
    std::vector<std::string> words;
    std::istringstream split(args);
    for (std::string w; split >> w;)
        words.push_back(w);
    Outcome how = pc.run(words);
    if (how != Outcome::exited)
        fail("ended as %d (%s), not through Alt-X", (int)how, pc.fault_text.c_str());
    if (pc.exit_status != 0) fail("exit status %d", pc.exit_status);
    if (run.checks == 0) fail("the driver never looked at the screen");

    // What the chip accepted, from the line's side: its receive FIFO holds
    // three characters and one arriving when it is full takes the newest
    // one's place. Arrivals and the program's data reads are merged in the
    // order the machine takes them: a fed byte completes before anything else
    // at its time, one given at once before the port access of its step.
    std::vector<Read> got = reads();
    struct Event {
        int64_t when;
        int64_t call; // -1: a fed byte
        bool read;
        uint8_t byte;
    };
    std::vector<Event> events;
    for (auto &a : run.arrivals)
        events.push_back({a.when, a.call, false, a.byte});
    for (auto &r : got)
        events.push_back({pc.trace[r.at].when, (int64_t)pc.trace[r.at].call, true, r.c});
    std::stable_sort(events.begin(), events.end(), [](const Event &x, const Event &y) {
        if (x.when != y.when) return x.when < y.when;
        if (x.call != y.call) return x.call < y.call;
        return !x.read && y.read;
    });
    std::deque<uint8_t> fifo;
    std::string accepted, read_text;
    for (auto &e : events) {
        if (!e.read) {
            if (fifo.size() == 3) fifo.pop_back();
            fifo.push_back(e.byte);
            continue;
        }
        if (fifo.empty())
            fail("the data port read %02X with nothing received (read so far '%s')", e.byte,
                 shown(read_text).c_str());
        accepted += (char)fifo.front();
        read_text += (char)e.byte;
        fifo.pop_front();
    }
    if (read_text != accepted)
        fail("read '%s' where the chip held '%s'", shown(read_text).c_str(),
             shown(accepted).c_str());
    if (!fifo.empty()) fail("%zu received characters never read", fifo.size());

    // Sent: every key's byte in order, less one for each beep of a full queue.
    std::string want_sent;
    for (uint16_t key : run.keys)
        want_sent += (char)queued(key);
    std::string sent = sent_bytes();
    int beeps = 0;
    for (auto &e : pc.speaker)
        beeps += e.hz == 800;
    size_t j = 0;
    for (char c : want_sent)
        if (j < sent.size() && sent[j] == c) ++j;
    if (j != sent.size() || sent.size() + (size_t)beeps != want_sent.size())
        fail("sent '%s' with %d beeps for the keys '%s'", shown(sent).c_str(), beeps,
             shown(want_sent).c_str());

    // The log: the last capture's reads, in the record format.
    struct stat st;
    bool exists = stat(log_path.c_str(), &st) == 0;
    if (run.capture_marks.empty()) {
        if (exists) fail("LOGFILE.TXT written without Alt-L");
        return 0;
    }
    if (!exists) fail("no LOGFILE.TXT after Alt-L");
    size_t last_on = run.capture_marks[(run.capture_marks.size() - 1) & ~(size_t)1];
    size_t last_off = run.capture_marks.size() % 2 ? pc.trace.size() : run.capture_marks.back();
    std::string captured;
    for (auto &r : got)
        if (r.at >= last_on && r.at < last_off) captured += (char)r.c;
    std::string file = slurp(log_path);
    if (file != records(captured))
        fail("LOGFILE.TXT holds '%s', not the record of '%s'", shown(file).c_str(),
             shown(captured).c_str());
    return 0;
}
