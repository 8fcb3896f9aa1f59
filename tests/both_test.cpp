// The same scenarios against both builds: the native one and TOLVARN.COM
// itself on the emulated 386. Each scenario runs on both, is checked on
// each, and what the two show (screens at the same moments, the log, the
// bytes sent) must be the same.
#include <algorithm>
#include <fcntl.h>
#include <map>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/lines/lines.h"
#include "tests/builds.h"

using namespace builds;
using scenario::ms;
using scenario::ready;

namespace {

constexpr uint8_t cyan = scenario::cyan, grey = scenario::grey, light_red = scenario::light_red,
                  light_green = scenario::light_green;

uint16_t alt(char letter) {
    return (uint16_t)(alt_scan(letter) << 8);
}
uint8_t ch(const Video &v, int x, int y) {
    return (uint8_t)v.cells[(y - 1) * 80 + (x - 1)];
}
uint8_t attr(const Video &v, int x, int y) {
    return (uint8_t)(v.cells[(y - 1) * 80 + (x - 1)] >> 8);
}
std::string row(const Video &v, int y, int from = 1, int to = 80) {
    std::string s;
    for (int x = from; x <= to; ++x)
        s += (char)ch(v, x, y);
    return s;
}
std::string log_path() {
    return scenario::scratch_dir() + "/LOGFILE.TXT";
}

// What a scenario saw while it ran, for its checks and for comparing builds.
struct Seen {
    std::map<std::string, Video> screens;
    std::map<std::string, int> values;
    std::string log, sent, peer;
    Outcome outcome = Outcome::running;
    int status = -1;
};

struct Scenario {
    const char *name;
    const char *board;
    const char *args;
    int vector, port; // the board's interrupt vector, and the channel
    std::function<void(Build &, Seen &)> script;
    std::function<void(const Seen &)> check;
};

void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

std::string peer_link() {
    return scenario::scratch_dir() + "/peer";
}

std::string shell_flood() {
    std::string data;
    for (int i = 0; i < 3000; ++i) // 0.26 s of the line
        data += (char)('!' + i % 90);
    return data;
}
void capture_in_the_shell(Build &b, Seen &s, bool at_prompt) {
    b.child(2000 * ms, 0, at_prompt);
    b.keys_at(ready, {alt('l'), alt('d')});
    b.receive_at(ready + 10 * ms, 0, shell_flood());
    b.at(ready + 1500 * ms,
         [&s] { s.values["written in the shell"] = (int)scenario::slurp(log_path()).size(); });
    b.keys_at(ready + 2500 * ms, {alt('l'), alt('x')});
}
void check_capture_in_the_shell(const Seen &s) {
    EXPECT_EQ(s.log, shell_flood());
    // All but what the file's stream still held (512 bytes)
    EXPECT_GE(s.values.at("written in the shell"), 3000 - 512);
}

// More than the capture's ring holds: 6.5 s of the line at 115200 bit/s.
std::string long_flood() {
    std::string data;
    for (int i = 0; i < 75000; ++i)
        data += (char)('!' + i % 89);
    return data;
}
// The disk takes nothing for 6 s: the ring (65535 characters) overflows, and
// the capture ends there, though the line goes on after the disk is back. The file then holds the
// stream's first block (the write that waits) and all that was in the ring.
void file_slower_than_the_line(Build &b, Seen &s) {
    b.keys_at(ready, {alt('l')});
    b.at(ready + 5 * ms, [&b] { b.stall_disk(b.now() + 6000 * ms); });
    b.receive_at(ready + 10 * ms, 0, long_flood());
    std::function<void()> *look = scenario::repeating();
    *look = [&b, &s, look] {
        if (row(b.video(), 8, 30, 62) == "Can't write the file: LOGFILE.TXT") {
            s.values["warned at"] = int((b.now() - ready) / ms);
            s.values["label OFF"] = row(b.video(), 23, 69, 71) == "OFF";
            return;
        }
        b.at(b.now() + 1 * ms, *look);
    };
    b.at(ready + 5500 * ms, *look);
    b.keys_at(ready + 9000 * ms, {alt('x')});
}
void check_file_slower_than_the_line(const Seen &s) {
    const std::string all = long_flood();
    EXPECT_EQ(s.log.size(), 512u + 65535);
    const auto [differs, _] = std::mismatch(s.log.begin(), s.log.end(), all.begin());
    EXPECT_EQ(differs - s.log.begin(), std::ptrdiff_t(s.log.size()))
        << "a true prefix of what came";
    ASSERT_TRUE(s.values.count("warned at")) << "the user was told";
    EXPECT_GT(s.values.at("warned at"), 6000) << "once the disk took the ring's characters";
    EXPECT_EQ(s.values.at("label OFF"), 1);
}

const Scenario scenarios[] = {
    {"FrameAndItsColours", "", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) {
         b.snapshot_at(ready, s.screens["frame"]);
         b.keys_at(ready + 1 * ms, {alt('x')});
     },
     [](const Seen &s) {
         const Video &v = s.screens.at("frame");
         for (int y = 1; y <= 25; ++y) {
             EXPECT_EQ(row(v, y), scenario::frame_row(y)) << "row " << y;
             for (int x = 1; x <= 80; ++x)
                 ASSERT_EQ(attr(v, x, y), y <= 23 ? cyan : grey) << x << "," << y;
         }
     }},
    {"LoopbackEcho", "", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) {
         b.type_at(ready, "hello\r");
         b.snapshot_at(ready + 50 * ms, s.screens["echo"]);
         b.keys_at(ready + 51 * ms, {alt('x')});
     },
     [](const Seen &s) {
         const Video &v = s.screens.at("echo");
         EXPECT_EQ(row(v, 17, 2, 6), "hello");
         EXPECT_EQ(row(v, 2, 2, 6), "hello");
         EXPECT_EQ(attr(v, 2, 2), light_red);
         EXPECT_EQ(attr(v, 2, 17), grey);
         EXPECT_EQ(v.cursor / 80 + 1, 3) << "the CR came back and moved the receive pane on";
         EXPECT_EQ(s.sent.substr(0, 6), "hello\r");
     }},
    {"PtyPeerBothWays", "port0=pty:@/peer", "300 5 0 19200 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) {
         ASSERT_EQ(open_lines(b.board(), b.config()), "");
         int peer = open(peer_link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
         ASSERT_GE(peer, 0);
         s.values["peer"] = peer;
         b.at(ready, [&b, peer] {
             ASSERT_EQ(write(peer, "from peer", 9), 9);
             // The kernel hands the bytes over on its own time: they wait
             // there before the virtual clock goes on.
             int waiting = 0;
             for (int i = 0; i < 2000 && waiting < 9; ++i) {
                 ioctl(host_line(b.board(), 0)->data_fd(), FIONREAD, &waiting);
                 if (waiting < 9) usleep(5000);
             }
         });
         b.type_at(ready + 20 * ms, "to peer");
         b.snapshot_at(ready + 100 * ms, s.screens["both"]);
         b.at(ready + 100 * ms, [&s, peer] {
             char buf[64];
             for (int i = 0; i < 5000 && s.peer.size() < 7; ++i) {
                 ssize_t n = read(peer, buf, sizeof buf);
                 if (n > 0) s.peer.append(buf, (size_t)n);
                 if (s.peer.size() < 7) usleep(2000);
             }
         });
         b.keys_at(ready + 101 * ms, {alt('x')});
     },
     [](const Seen &s) {
         EXPECT_EQ(s.peer, "to peer");
         const Video &v = s.screens.at("both");
         EXPECT_EQ(row(v, 2, 2, 10), "from peer");
         EXPECT_EQ(row(v, 17, 2, 8), "to peer");
     }},
    {"BothPanesScroll", "port0=none", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) {
         std::string lines;
         for (int i = 0; i < 20; ++i)
             lines += "line " + std::to_string(i) + "\r\n";
         b.receive_at(ready, 0, lines + std::string(100, 'w')); // wraps, then scrolls
         std::string typed;
         for (int i = 0; i < 9; ++i)
             typed += "typed " + std::to_string(i) + "\r";
         b.type_at(ready + 5 * ms, typed);
         b.snapshot_at(ready + 400 * ms, s.screens["scrolled"]);
         b.keys_at(ready + 401 * ms, {alt('x')});
     },
     [](const Seen &s) {
         const Video &v = s.screens.at("scrolled");
         EXPECT_EQ(row(v, 2, 2, 8), "line 14") << "the upper pane scrolled its own 14 rows";
         EXPECT_EQ(row(v, 3, 2, 8), "       ") << "CR and LF each went a row down";
         EXPECT_EQ(row(v, 14, 2, 79), std::string(78, 'w'));
         EXPECT_EQ(row(v, 15, 2, 23), std::string(22, 'w'));
         EXPECT_EQ(row(v, 17, 2, 8), "typed 4") << "the lower pane scrolled its 6 rows";
         EXPECT_EQ(row(v, 21, 2, 8), "typed 8");
         EXPECT_EQ(row(v, 16), scenario::frame_row(16)) << "the frame between them stays";
     }},
    {"AltTPins", "", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) {
         b.keys_at(ready, {alt('t')});
         b.at(ready + 10 * ms, [&b, &s] { s.values["rts on"] = b.board().rts(0); });
         b.snapshot_at(ready + 10 * ms, s.screens["on"]);
         b.keys_at(ready + 20 * ms, {alt('t')});
         b.at(ready + 30 * ms, [&b, &s] {
             s.values["rts off"] = b.board().rts(0);
             s.values["wr5"] = b.board().chip(0).wr(0, 5);
         });
         b.snapshot_at(ready + 30 * ms, s.screens["off"]);
         b.keys_at(ready + 31 * ms, {alt('x')});
     },
     [](const Seen &s) {
         EXPECT_EQ(s.values.at("rts on"), 1);
         EXPECT_EQ(s.values.at("rts off"), 0);
         EXPECT_EQ(s.values.at("wr5"), 0x68);
         for (int x = 2; x <= 79; ++x) {
             ASSERT_EQ(attr(s.screens.at("on"), x, 16), light_red) << x;
             ASSERT_EQ(attr(s.screens.at("off"), x, 16), light_green) << x;
         }
     }},
    {"AltLRecords", "port0=none", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &) {
         b.keys_at(ready, {alt('l')});
         b.receive_at(ready + 10 * ms, 0, "ab\rc\nd\x07");
         b.keys_at(ready + 100 * ms, {alt('l'), alt('x')});
     },
     [](const Seen &s) {
         EXPECT_EQ(s.log, headless::records("ab\rc\nd\x07"));
         EXPECT_EQ(s.values.at("bells"), 1) << "the received BEL";
     }},
    {"AltDAndBack", "port0=none", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) {
         b.child(200 * ms, 0);
         b.snapshot_at(ready, s.screens["before"]);
         b.keys_at(ready, {alt('l'), alt('d')});
         b.receive_at(ready + 10 * ms, 0, "during");
         b.snapshot_at(ready + 100 * ms, s.screens["shell"]);
         b.receive_at(ready + 400 * ms, 0, "+after");
         b.keys_at(ready + 500 * ms, {alt('l')});
         b.snapshot_at(ready + 510 * ms, s.screens["back"]);
         b.keys_at(ready + 511 * ms, {alt('x')});
     },
     [](const Seen &s) {
         const Video &shell = s.screens.at("shell"), &back = s.screens.at("back");
         EXPECT_EQ(row(shell, 1), std::string(80, ' ')) << "a clean screen for the interpreter";
         EXPECT_EQ(row(shell, 2, 2, 7), "during") << "drawn on top of the shell's screen";
         EXPECT_EQ(attr(shell, 2, 2), light_red);
         EXPECT_EQ(row(back, 1), scenario::frame_row(1));
         EXPECT_EQ(row(back, 2, 2, 13), "      +after")
             << "covered by the restore; the cursor moved on";
         EXPECT_EQ(s.log, "during+after");
     }},
    // The capture goes on in the shell: DOS writes the log's queue out
    // while the interpreter runs, at its prompt (INT 28h) or running a
    // program (the timer ticks that find DOS free).
    {"CaptureInTheShellAtThePrompt", "port0=none", "300 5 0 115200 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) { capture_in_the_shell(b, s, true); }, check_capture_in_the_shell},
    {"CaptureInTheShellRunningAProgram", "port0=none", "300 5 0 115200 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) { capture_in_the_shell(b, s, false); }, check_capture_in_the_shell},
    {"CaptureStopsWhenTheFileCannotKeepUp", "port0=none", "300 5 0 115200 n 8 1", 0x0D, 0,
     file_slower_than_the_line, check_file_slower_than_the_line},
    {"AltDShortOfMemory", "port0=none", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) {
         b.child(100 * ms, 0);
         b.short_of_memory();
         b.keys_at(ready, {alt('d')});
         b.snapshot_at(ready + 5 * ms, s.screens["prompt"]);
         b.keys_at(ready + 50 * ms, {(uint16_t)(scan::f1 << 8)});
         b.snapshot_at(ready + 100 * ms, s.screens["back"]);
         b.keys_at(ready + 101 * ms, {alt('x')});
     },
     [](const Seen &s) {
         std::string prompt = headless::screen_text(s.screens.at("prompt"));
         EXPECT_EQ(prompt.substr(0, prompt.find("Press") + 13),
                   "Not enogh Memory to load COMMAND.COM !\n\nPress any key");
         EXPECT_EQ(row(s.screens.at("back"), 1), scenario::frame_row(1)) << "the frame is back";
         // F1's first byte answered the prompt; its second is read by the
         // loop as an ordinary key and sent after the Alt-D key's 0.
         EXPECT_EQ(s.sent.substr(0, 2), std::string("\0\x3b", 2));
     }},
    {"AltDWithoutAnInterpreter", "port0=none", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &s) {
         b.keys_at(ready, {alt('d')});
         b.snapshot_at(ready + 50 * ms, s.screens["back"]);
         b.keys_at(ready + 51 * ms, {alt('x')});
     },
     [](const Seen &s) {
         EXPECT_EQ(row(s.screens.at("back"), 1), scenario::frame_row(1));
         EXPECT_EQ(headless::screen_text(s.screens.at("back")).find("Memory"), std::string::npos);
     }},
    {"AltXWithRtsOn", "", "300 5 0 9600 n 8 1", 0x0D, 0,
     [](Build &b, Seen &) {
         b.keys_at(ready, {alt('t')});
         b.keys_at(ready + 10 * ms, {alt('x')});
     },
     [](const Seen &) {}},
    {"SlaveIrqVectorsAndMasks", "base=2e0 irq=10", "2e0 10 1 115200 e 7 1", 0x72, 1,
     [](Build &b, Seen &s) {
         b.at(ready, [&b, &s] {
             s.values["slave mask"] = b.pic().mask(true);
             s.values["master mask"] = b.pic().mask(false);
             s.values["hooked"] = b.vector(0x72) >> 16 != 0xF000;
         });
         b.type_at(ready, "x");
         b.snapshot_at(ready + 10 * ms, s.screens["echo"]);
         b.keys_at(ready + 11 * ms, {alt('x')});
     },
     [](const Seen &s) {
         EXPECT_EQ(s.values.at("slave mask"), Pic::boot_mask_slave & ~0x04);
         EXPECT_EQ(s.values.at("master mask"), Pic::boot_mask_master)
             << "the cascade stays as it was";
         EXPECT_EQ(s.values.at("hooked"), 1);
         EXPECT_EQ(ch(s.screens.at("echo"), 2, 2), 'x') << "taken through IRQ 10";
     }},
};

Seen run_on(Build &b, const Scenario &sc) {
    SCOPED_TRACE(b.name());
    Seen s;
    std::string board = sc.board; // @ is this run's scratch directory
    if (size_t at = board.find('@'); at != std::string::npos)
        board.replace(at, 1, scenario::scratch_dir());
    b.fresh(board);
    unlink(log_path().c_str());
    uint32_t vector_before = b.vector(sc.vector);
    sc.script(b, s);
    s.outcome = b.run(sc.args);
    s.status = b.status();
    EXPECT_EQ(s.outcome, Outcome::exited) << b.fault();
    EXPECT_EQ(s.status, 0);
    // Closed as it was opened: the vector and the masks back, RTS and DTR
    // off, the screen cleared.
    EXPECT_EQ(b.vector(sc.vector), vector_before);
    EXPECT_EQ(b.pic().mask(false), Pic::boot_mask_master);
    EXPECT_EQ(b.pic().mask(true), Pic::boot_mask_slave);
    EXPECT_FALSE(b.board().rts(sc.port));
    EXPECT_FALSE(b.board().dtr(sc.port));
    EXPECT_EQ(headless::screen_text(b.video()), "");
    b.board().advance(b.now() + 100 * ms); // what the chip still held goes out
    for (auto &x : b.board().sent(sc.port))
        s.sent += (char)x.byte;
    s.log = scenario::slurp(log_path());
    // The bell: the native build's speaker call, or the .COM's own tone on
    // channel 2, which its timer tick hook stops again.
    int bells = 0;
    for (auto &e : b.speaker())
        bells += e.hz == -1 || (e.hz > 0 && e.hz != 800);
    s.values["bells"] = bells;
    EXPECT_TRUE(b.speaker().empty() || b.speaker().back().hz <= 0) << "the speaker left on";
    if (s.values.count("peer")) close(s.values["peer"]);
    b.board().close_lines();
    return s;
}

class Both : public ::testing::TestWithParam<Scenario> {};

TEST_P(Both, SameOnTheNativeBuildAndTheCom) {
    const Scenario &sc = GetParam();
    static Native native;
    static Com386 com;
    Seen a = run_on(native, sc);
    {
        SCOPED_TRACE("native");
        sc.check(a);
    }
    Seen b = run_on(com, sc);
    {
        SCOPED_TRACE("TOLVARN.COM");
        sc.check(b);
    }
    for (auto &[name, screen] : a.screens) {
        const Video &other = b.screens.at(name);
        for (int i = 0; i < Video::cells_n; ++i)
            ASSERT_EQ(screen.cells[i], other.cells[i])
                << "screen '" << name << "' at " << i % 80 + 1 << "," << i / 80 + 1;
        EXPECT_EQ(screen.cursor, other.cursor) << "screen '" << name << "'";
    }
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.sent, b.sent);
    EXPECT_EQ(a.peer, b.peer);
}

INSTANTIATE_TEST_SUITE_P(Table, Both, ::testing::ValuesIn(scenarios),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// The board's and the 8259s' ports only: what the program does with the
// hardware the two builds share (the .COM also reaches the PIT and the CRTC,
// where the native build makes platform calls).
std::vector<PortAccess> shared_ports(const std::vector<PortAccess> &trace) {
    std::vector<PortAccess> out;
    for (auto &a : trace)
        if ((uint16_t)(a.port - 0x300) < 8 || a.port == 0x20 || a.port == 0x21 || a.port == 0xA0 ||
            a.port == 0xA1)
            out.push_back(a);
    return out;
}

// Line bytes that arrive while the program idles in its keyboard loop, one
// at a time and in bursts that fill the FIFO, with errors: the whole run's
// accesses, programming and closing included, are the same in order and
// value, past what the DOS platform itself does at start and at its end.
TEST(Differential, BoardAndPicAccessesOfTheNativeBuildAndTheComAreIdentical) {
    static Native native;
    static Com386 com;
    std::vector<PortAccess> traces[2];
    Build *both[2] = {&native, &com};
    for (int i = 0; i < 2; ++i) {
        Build &b = *both[i];
        SCOPED_TRACE(b.name());
        b.fresh("port0=none");
        b.receive_at(ready, 0, "a");
        b.receive_at(ready + 20 * ms, 0, "line\r\n");
        b.at(ready + 40 * ms, [&b] {
            for (uint8_t c : {'x', 'y', 'z', 'w'})
                b.board().arrive(0, c); // faster than the line: the FIFO fills and overruns
        });
        b.at(ready + 60 * ms, [&b] { b.board().arrive(0, 'p', 0x10); }); // a parity error
        b.keys_at(ready + 100 * ms, {alt('x')});
        ASSERT_EQ(b.run("300 5 0 9600 n 8 1"), Outcome::exited) << b.fault();
        traces[i] = shared_ports(b.trace());
    }
    // The DOS platform's own: at start-up it reads the masks, and its
    // terminate stub, which DOS enters however the program ends, writes
    // them back as read. The rest is the program's.
    std::vector<PortAccess> &com_trace = traces[1];
    ASSERT_GT(com_trace.size(), 4u);
    const PortAccess saved[] = {com_trace[0], com_trace[1]};
    const PortAccess restored[] = {com_trace[com_trace.size() - 2], com_trace.back()};
    for (int k = 0; k < 2; ++k) {
        uint16_t port = k ? 0xA1 : 0x21;
        uint8_t boot = k ? Pic::boot_mask_slave : Pic::boot_mask_master;
        EXPECT_EQ(saved[k], (PortAccess{0, 0, port, boot, false})) << "the masks read at start";
        EXPECT_EQ(restored[k], (PortAccess{0, 0, port, boot, true}))
            << "and written back at the end";
    }
    com_trace.erase(com_trace.end() - 2, com_trace.end());
    com_trace.erase(com_trace.begin(), com_trace.begin() + 2);
    ASSERT_GT(traces[0].size(), 100u);
    size_t n = std::min(traces[0].size(), traces[1].size());
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(traces[0][i], traces[1][i])
            << "access " << i << ": native " << (traces[0][i].write ? "out " : "in ") << std::hex
            << traces[0][i].port << "=" << (int)traces[0][i].value << ", .COM "
            << (traces[1][i].write ? "out " : "in ") << traces[1][i].port << "="
            << (int)traces[1][i].value;
    EXPECT_EQ(traces[0].size(), traces[1].size());
}

} // namespace

namespace {

// Numbers past what their argument's type holds are refused on both builds
// with that argument's message, where their low bits would be accepted.
TEST(Arguments, NumbersPastTheirTypeAreRefusedOnBoth) {
    static Native native;
    static Com386 com;
    const struct {
        const char *args, *screen;
    } cases[] = {
        {"10300 5 0 9600 n 8 1", "<baseaddr> error"},
        {"300 4294967301 0 9600 n 8 1", "<irq> error"},
        {"300 5 0 4294967334 n 8 1", "\nSCC0    <baud> error"},
        {"300 5 0 9600 n 65544 1", "\nSCC0    9600    N   <bit> error"},
    };
    for (auto &c : cases)
        for (Build *b : {(Build *)&native, (Build *)&com}) {
            SCOPED_TRACE(std::string(b->name()) + ": " + c.args);
            b->fresh("");
            ASSERT_EQ(b->run(c.args), Outcome::exited) << b->fault();
            EXPECT_EQ(headless::screen_text(b->video()), c.screen);
            EXPECT_EQ(b->status(), 1);
            for (auto &a : b->trace())
                ASSERT_GE((uint16_t)(a.port - 0x300), 8) << "the board touched at " << a.port;
        }
}

} // namespace

namespace {

// TOLVARN.COM on the fastest CPU profile, each instruction charged its
// time and each port access its bus cycle: no access to either chip comes
// less than 4 PCLK after the end of the previous one to it, through
// opening with the board check, receiving (with a parity error, and a
// flood that takes the bounded drain and the re-raised edge), sending, RTS,
// the log, the shell and closing.
TEST(RecoveryTime, NoAccessOfTheComComesTooSoonOnTheFastestProfile) {
    const cpu386::Profile *fastest = &cpu386::profiles[0];
    for (const cpu386::Profile &p : cpu386::profiles)
        if (p.ns_per_instruction < fastest->ns_per_instruction) fastest = &p;
    static Com386 com;
    for (int port : {0, 3}) {
        SCOPED_TRACE("port " + std::to_string(port));
        com.fresh("port" + std::to_string(port) + "=none");
        com.m.profile = *fastest;
        unlink(log_path().c_str());
        com.child(50 * ms, 0, false);
        com.keys_at(ready, {alt('l'), alt('t')});
        com.receive_at(ready + 10 * ms, port, "ab\x07");
        com.at(ready + 20 * ms, [port] { com.board().arrive(port, 'p', 0x10); });
        com.receive_at(ready + 30 * ms, port, std::string(200, 'f'));
        com.type_at(ready + 40 * ms, "typed");
        com.keys_at(ready + 300 * ms, {alt('d'), alt('t'), alt('l')});
        com.keys_at(ready + 500 * ms, {alt('x')});
        ASSERT_EQ(com.run("300 5 " + std::to_string(port) + " 1228800 n 8 1"), Outcome::exited)
            << com.fault();
        EXPECT_EQ(com.m.profile.ns_per_instruction, fastest->ns_per_instruction);
        int mie_off = 0;                              // WR9 written 00h: the handler's MIE off
        const auto trace = shared_ports(com.trace()); // past the bus pauses between
        for (size_t i = 0; i + 1 < trace.size(); ++i)
            mie_off += trace[i].write && trace[i].value == 9 && trace[i + 1].write &&
                       trace[i + 1].value == 0x00 && trace[i + 1].port == trace[i].port;
        for (int chip : {0, 2}) {
            const auto &z = com.board().chip(chip);
            EXPECT_EQ(z.too_soon_count(), 0u)
                << "chip " << chip / 2 << ": first at "
                << (z.too_soon().empty() ? 0 : z.too_soon()[0].start) << " ns, "
                << (z.too_soon().empty() ? 0 : z.too_soon()[0].gap) << " ns after the last";
        }
        EXPECT_GT(mie_off, 0) << "the flood took the re-raised edge";
        com.board().advance(com.now() + 100 * ms);
        std::string sent;
        for (auto &x : com.board().sent(port))
            sent += (char)x.byte;
        EXPECT_NE(sent.find("typed"), std::string::npos) << sent;
        std::string log = scenario::slurp(log_path());
        EXPECT_EQ(log.substr(0, 4), "ab\x07p");
        EXPECT_NE(log.find("ffff"), std::string::npos) << log;
    }
}

// The transmit echo moves the cursor three times (window, position,
// character); TOLVARN.COM places the hardware cursor once, between the status
// read that let the character go and its write, where the echo left it.
TEST(Transmitter, TheComsEchoPlacesTheCursorOnce) {
    static Com386 com;
    com.fresh("port0=none");
    com.type_at(ready, "a");
    com.keys_at(ready + 50 * ms, {alt('x')});
    ASSERT_EQ(com.run("300 5 0 9600 n 8 1"), Outcome::exited) << com.fault();
    const auto &trace = com.trace();
    size_t at = 0;
    while (at < trace.size() &&
           !(trace[at].write && trace[at].port == 0x303 && trace[at].value == 'a'))
        ++at;
    ASSERT_LT(at, trace.size()) << "'a' was written";
    int placings = 0, cursor = -1;
    for (size_t i = at; i-- > 0 && (trace[i].write || trace[i].port != 0x302);) {
        const PortAccess &a = trace[i], &b = trace[i + 1];
        if (a.write && a.port == 0x3D4 && a.value == 0x0F && b.write && b.port == 0x3D5) {
            ++placings;
            cursor = b.value | trace[i - 1].value << 8; // index 0Eh and its value before
        }
    }
    EXPECT_EQ(placings, 1);
    EXPECT_EQ(cursor, (17 - 1) * 80 + (3 - 1)) << "row 17, column 3";
}

} // namespace

namespace {

// What either binary does before the PC starts: its status and standard
// error, run with no terminal and these arguments and TOLVARN_BOARD.
struct Ran {
    int status = -1;
    std::string err;
};
Ran run_binary(bool com, const std::string &board, std::vector<std::string> args) {
    std::vector<std::string> argv = {com ? TOLVARN386_BIN : TOLVARN_BIN};
    if (com) argv.push_back(TOLVARN_COM);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string err = scenario::scratch_dir() + "/refused.err";
    pid_t pid = fork();
    if (pid == 0) {
        setsid(); // no terminal: nothing but the refusal can show
        int null = open("/dev/null", O_RDWR),
            to = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(null, 1);
        dup2(to, 2);
        setenv("TOLVARN_BOARD", board.c_str(), 1);
        std::vector<char *> p;
        for (auto &a : argv)
            p.push_back(a.data());
        p.push_back(nullptr);
        execv(p[0], p.data());
        _exit(127);
    }
    Ran r;
    int status = 0;
    // A run that got past the refusal would go on: it is ended after 20 s.
    for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(10'000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = scenario::slurp(err);
    return r;
}

// A board whose eight ports cover one of the PC's own devices, and
// arguments a DOS command line cannot carry, are refused by both builds
// before anything starts, with the same message and status 2.
TEST(HostSide, RefusedTheSameByBothBuilds) {
    const std::string seven[] = {"300", "5", "0", "9600", "n", "8", "1"};
    const std::vector<std::string> good(std::begin(seven), std::end(seven));
    std::vector<std::string> long_one = good;
    long_one.push_back(std::string(130, 'x'));
    std::vector<std::string> just_fits = good; // 19 + 1 + 106 characters
    just_fits.push_back(std::string(106, 'x'));
    std::vector<std::string> empty = good, blank = good;
    empty[0] = "";
    blank[1] = "5 0";
    const struct {
        const char *board;
        std::vector<std::string> args;
        const char *message; // "" for none: the program ran
    } cases[] = {
        {"base=60", good,
         "TOLVARN_BOARD: base=60 puts the board on the keyboard controller's ports (60h, 64h) and "
         "the system control port (61h); its eight ports from the base must be free\n"},
        {"base=1c", good, "TOLVARN_BOARD: base=1c puts the board on the master 8259's ports"},
        {"base=A0", good, "TOLVARN_BOARD: base=A0 puts the board on the slave 8259's ports"},
        {"base=3e", good, "TOLVARN_BOARD: base=3e puts the board on the timer's ports"},
        {"base=70", good, "TOLVARN_BOARD: base=70 puts the board on the CMOS clock's ports"},
        {"base=7c", good, "TOLVARN_BOARD: base=7c puts the board on the POST code port (80h)"},
        {"base=3d0", good, "TOLVARN_BOARD: base=3d0 puts the board on the CRTC's ports"},
        {"base=3d4", good, "the CRTC's ports (3D4h, 3D5h) and the CRTC's status port (3DAh)"},
        {"base=3d8", good, "TOLVARN_BOARD: base=3d8 puts the board on the CRTC's status port"},
        {"base=none", empty, "tolvarn: argument 1 is empty"},
        {"base=none", blank, "tolvarn: argument 2 ('5 0') holds a blank"},
        {"base=none", long_one, "tolvarn: the arguments take 150 characters"},
        {"base=none", just_fits, ""},
        {"base=88 irq=5", good, ""}, // beside them: the program runs and finds no board
    };
    for (auto &c : cases) {
        Ran both[2];
        for (int com = 0; com < 2; ++com) {
            SCOPED_TRACE(std::string(com ? "tolvarn386" : "tolvarn") + ", " + c.board + ", " +
                         std::to_string(c.args.size()) + " arguments");
            both[com] = run_binary(com, c.board, c.args);
            if (*c.message) {
                EXPECT_EQ(both[com].status, 2);
                EXPECT_NE(both[com].err.find(c.message), std::string::npos) << both[com].err;
                EXPECT_EQ(both[com].err.find('\n'), both[com].err.size() - 1) << "one line";
            } else {
                // Its messages went to standard output: status 1 is the
                // board check's, after all seven were accepted.
                EXPECT_EQ(both[com].status, 1) << both[com].err;
                EXPECT_EQ(both[com].err.find("TOLVARN_BOARD:"), std::string::npos);
            }
        }
        if (*c.message) {
            EXPECT_EQ(both[0].err, both[1].err);
        }
    }
}

} // namespace
