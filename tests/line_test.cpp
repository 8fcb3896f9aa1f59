// The board's lines on the host: wiring strings and endpoints that cannot be
// opened, pacing of a peer's bytes through the chip, a host serial port
// following the chip's programming, and a pseudo-terminal peer in real time.
#include "host/lines/lines.h"
#include "host/lines/tcp.h"
#include "host/lines/tty.h"
#include "host/wiring.h"
#include "tests/names.h"
#include "tests/scenario.h"

#include <asm/termbits.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace scenario;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A pseudo-terminal pair of the test's own: the master fd and the slave's path.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~Pty() { close(master); }
};

// A TCP port on 127.0.0.1 that the test holds listening, and one it does not.
int listening_socket(int &port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    listen(s, 1);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    return s;
}
int closed_port() {
    int port;
    close(listening_socket(port));
    return port;
}

// ---- Wiring that is refused, by the real program: before it starts, with
// status 2, a message naming the item and how to write it, nothing left behind.

struct Refusal {
    const char *name;
    std::string board;                // TOLVARN_BOARD; @ stands for a scratch directory
    std::vector<std::string> message; // pieces the message must hold
};

// The program runs in the scratch directory, so @ is "." there: the items
// stay short enough to be quoted whole.
std::string expand(std::string s) {
    for (char &c : s)
        if (c == '@') c = '.';
    return s;
}

TEST(Wiring, BadStringsAndUnopenableEndpointsAreRefused) {
    std::string dir = scratch_dir() + "/refusals";
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/file") << "keep me";
    int busy_port;
    int busy = listening_socket(busy_port);
    std::string busy_s = std::to_string(busy_port), closed_s = std::to_string(closed_port());
    // A serial port another program has open, with the lock serial programs take.
    Pty held;
    int holder = open(held.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    std::string holder_name = "line_tests (process " + std::to_string(getpid()) + ")";

    const std::vector<Refusal> cases = {
        {"unknown kind",
         "port0=serial:/dev/ttyS0",
         {"bad item 'port0=serial:/dev/ttyS0'", "pty:PATH, tty:DEVICE, tcp:HOST:PORT"}},
        {"pty without a path", "port1=pty:", {"bad item 'port1=pty:'", "write port1=pty:PATH"}},
        {"tty without a device", "port2=tty", {"bad item 'port2=tty'", "port2=tty:DEVICE"}},
        {"tcp without a port", "port0=tcp:localhost", {"'port0=tcp:localhost'", "tcp:HOST:PORT"}},
        {"tcp port out of range", "port0=tcp:127.0.0.1:70000", {"PORT 1 to 65535"}},
        {"listen port not a number", "port3=listen:x", {"'port3=listen:x'", "listen:PORT"}},
        {"one link path for two channels",
         "port0=pty:@/a port1=pty:@/a",
         {"'port1=pty:@/a'", "port0 already has it"}},
        {"no such port channel", "port4=none", {"unknown item 'port4=none'"}},
        {"pty link in a missing directory",
         "port0=pty:@/missing/ttyS0",
         {"cannot open 'port0=pty:@/missing/ttyS0'", "No such file or directory",
          "write a path in a directory"}},
        {"pty path taken by a file",
         "port0=pty:@/file",
         {"'port0=pty:@/file'", "exists and is not a pseudo-terminal link"}},
        {"no such serial port",
         "port0=pty:@/a port1=tty:@/ttyUSB9",
         {"cannot open 'port1=tty:@/ttyUSB9'", "No such file or directory", "tty:/dev/ttyUSB0"}},
        {"a serial port that is not one",
         "port0=pty:@/a port2=tty:/dev/null",
         {"'port2=tty:/dev/null'", "not a serial port"}},
        {"a serial port another program has locked",
         "port0=pty:@/a port1=tty:" + held.slave,
         {"cannot open 'port1=tty:" + held.slave + "': " + held.slave +
          " is in use: " + holder_name + " holds its lock\n"}},
        {"nobody listening",
         "port0=pty:@/a port3=tcp:127.0.0.1:" + closed_s,
         {"cannot open 'port3=tcp:127.0.0.1:" + closed_s + "'", "Connection refused"}},
        {"listening port in use",
         "port0=pty:@/a port1=listen:" + busy_s,
         {"'port1=listen:" + busy_s + "'", "Address already in use"}},
        {"listening on an address not ours",
         "port1=listen:192.0.2.1:7000",
         {"'port1=listen:192.0.2.1:7000'", "Cannot assign requested address"}},
        // A runaway item is quoted by its first 40 characters.
        {"a 100,000-digit base",
         "base=" + std::string(100000, '3'),
         {"bad item 'base=" + std::string(35, '3') + "...': write base=HEX"}},
        {"a long unknown item",
         std::string(5000, 'u'),
         {"unknown item '" + std::string(40, 'u') + "...'"}},
        {"a long listening port",
         "port1=listen:" + std::string(3000, '7'),
         {"'port1=listen:77777"}},
        {"a long path that cannot be opened",
         "port0=pty:/nonexistent/" + std::string(3000, 'p'),
         {"cannot open 'port0=pty:/nonexistent/" + std::string(17, 'p') + "...': ",
          "No such file or directory"}},
    };
    for (const Refusal &c : cases) {
        std::string board = expand(c.board), err = dir + "/stderr";
        std::string command =
            "cd '" + dir + "' && TOLVARN_BOARD='" + board +
            "' timeout 20 " TOLVARN_BIN " 300 5 0 9600 n 8 1 </dev/null >/dev/null 2>" + err;
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.name;
        std::string message = slurp(err);
        EXPECT_LT(message.size(), 300u) << c.name << ": " << message.substr(0, 300);
        for (const std::string &piece : c.message)
            EXPECT_NE(message.find(expand(piece)), std::string::npos)
                << c.name << ": no '" << expand(piece) << "' in: " << message;
        EXPECT_FALSE(exists(dir + "/a")) << c.name << ": a link was left behind";
        EXPECT_EQ(slurp(dir + "/file"), "keep me") << c.name;
    }
    close(busy);
    close(holder);
}

// ---- The board check's message, from the real program: when the emulated
// board sits elsewhere, a second line on standard error says how to put it
// where the arguments look; nothing more when it is left out on purpose or
// the arguments were refused.

struct HintCase {
    const char *name;
    const char *board; // TOLVARN_BOARD, or null for unset
    const char *args;
    const char *hint; // the line expected on standard error, or "" for none
};

TEST(Wiring, BoardNotFoundSaysHowToSetTheBoard) {
    const std::vector<HintCase> cases = {
        {"unset, another base typed", nullptr, "2e0 10 1 9600 n 8 1",
         "tolvarn: the emulated board is at 300 (TOLVARN_BOARD is not set); to put it where the "
         "arguments look, run with TOLVARN_BOARD=\"base=2e0 irq=10\"\n"},
        {"another base set, other items kept", "base=2e0 irq=7 port0=none", "0x300 5 0 9600 n 8 1",
         "tolvarn: the emulated board is at 2E0, as TOLVARN_BOARD sets it; to put it where the "
         "arguments look, run with TOLVARN_BOARD=\"base=300 irq=5 port0=none\"\n"},
        {"set without a base", "port1=none", "0x280 5 0 9600 n 8 1",
         "tolvarn: the emulated board is at 300 (TOLVARN_BOARD names no base); to put it where "
         "the arguments look, run with TOLVARN_BOARD=\"base=280 irq=5 port1=none\"\n"},
        {"left out on purpose", "base=none", "300 5 0 9600 n 8 1", ""},
        {"an argument refused, status 1 too", nullptr, "2e0 5 0 9600 n 8 3", ""},
        {"found", nullptr, "300 5 0 9600 n 8 1", ""},
    };
    std::string err = scratch_dir() + "/hint";
    for (const HintCase &c : cases) {
        std::string command =
            (c.board ? "TOLVARN_BOARD='" + std::string(c.board) + "'" : "env -u TOLVARN_BOARD") +
            " timeout -k 10 5 " TOLVARN_BIN " " + c.args + " </dev/null >/dev/null 2>" + err;
        // A run that finds the board is ended by the timeout: it has no keyboard.
        // (The kill after it is for the leak checker at exit, which can wedge a
        // sanitized build that a loaded host signals in the middle of it.)
        std::system(command.c_str());
        std::string said = slurp(err);
        size_t at = said.find("tolvarn: the emulated board");
        EXPECT_EQ(at == std::string::npos ? "" : said.substr(at), c.hint) << c.name;
    }
}

// ---- Pacing through the board: a peer that has written everything at once
// still reaches the chip one character time apart at the programmed framing,
// and the host reads the peer only as the line needs it.

struct Pace {
    const char *line;
    int bits; // on the line per character
    int rate;
    int count;
};
void PrintTo(const Pace &p, std::ostream *os) {
    *os << p.line;
}

class Pacing : public ::testing::TestWithParam<Pace> {};

TEST_P(Pacing, PeerBytesArriveAtTheProgrammedFraming) {
    const Pace &p = GetParam();
    std::string link = scratch_dir() + "/pace";
    fresh("port0=pty:" + link);
    ASSERT_EQ(open_lines(pc.board, pc.board_config), "");
    int peer = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    std::string burst;
    for (int i = 0; i < p.count; ++i)
        burst += (char)('!' + i % 90);
    unlink((pc.dos.cwd + "/LOGFILE.TXT").c_str());
    keys_at(ready, {alt('l')});
    const int64_t nominal = (int64_t)p.bits * 1'000'000'000 / p.rate, start = ready + 50 * ms;
    int waiting = 0;
    pc.at(start, [&] {
        if (write(peer, burst.data(), burst.size()) != (ssize_t)burst.size()) return;
        // The kernel hands the bytes to the master on its own time: all of
        // them wait there before the virtual clock goes on.
        for (int i = 0; i < 2000 && waiting < p.count; ++i) {
            ioctl(host_line(pc.board, 0)->data_fd(), FIONREAD, &waiting);
            if (waiting < p.count) usleep(5000);
        }
    });
    int left_midway = -1;
    pc.at(start + p.count * nominal / 2,
          [&] { ioctl(host_line(pc.board, 0)->data_fd(), FIONREAD, &left_midway); });
    keys_at(start + p.count * nominal + 200 * ms, {alt('l'), alt('x')});
    run(std::string("300 5 0 ") + p.line);
    close(peer);

    EXPECT_EQ(waiting, p.count);
    EXPECT_EQ(pc.outcome, Outcome::exited);
    // A character's time from its bits at the generator's rate, PCLK / 2 /
    // (time constant + 2); the chip's rate is the nearest at or above the asked one.
    const Z8530 &chip = pc.board.chip(0);
    int tc = chip.wr(0, 12) | chip.wr(0, 13) << 8;
    const double t = p.bits * 1e9 * (tc + 2) / 2457600;
    EXPECT_NEAR(t, p.bits * 1e9 / p.rate, 0.03 * t);
    // The program reads each character from the data port as it comes.
    std::vector<int64_t> reads;
    for (auto &a : board_trace())
        if (!a.write && a.port == 0x303) reads.push_back(a.when);
    ASSERT_EQ(reads.size(), (size_t)p.count);
    int64_t span = reads.back() - reads.front();
    EXPECT_NEAR((double)span, (p.count - 1) * t, 0.002 * p.count * t)
        << p.count << " characters at " << p.line;
    int64_t shortest = (int64_t)t;
    for (size_t i = 1; i < reads.size(); ++i)
        shortest = std::min(shortest, reads[i] - reads[i - 1]);
    EXPECT_GT(shortest, t * 0.9) << "characters closer than the framing allows";
    // Half way, about half still waits in the kernel: the peer is held back there.
    EXPECT_NEAR(left_midway, p.count / 2, p.count / 20);
    EXPECT_EQ(slurp(pc.dos.cwd + "/LOGFILE.TXT"), burst);
    pc.board.close_lines();
    EXPECT_FALSE(exists(link));
}

INSTANTIATE_TEST_SUITE_P(Framings, Pacing,
                         ::testing::Values(Pace{"9600 n 8 1", 10, 9600, 2000},
                                           Pace{"1200 e 7 2", 11, 1200, 300},
                                           Pace{"115200 o 8 2", 12, 115200, 3000}),
                         names::by([](const Pace &p) { return names::underscored(p.line); }));

// ---- A host serial port (here a pseudo-terminal's slave, which keeps the
// bit rate and stop bits a port is given, but always reads 8 bits, no
// parity) follows the chip's programming.

struct Setting {
    const char *line;
    unsigned cflag;   // size, parity, stop bits
    const char *read; // 'A', FF, 'B' as the chip reads them: data, parity bit, then 1s
};

TEST(SerialPort, LineSettingsPinsAndBytesFollowTheChip) {
    const std::vector<Setting> cases = {
        {"9600 n 8 1", CS8,
         "A\xFF"
         "B"},
        {"1200 e 7 2", CS7 | PARENB | CSTOPB,
         "A\xFF"
         "B"},
        {"50000 o 6 1", CS6 | PARENB | PARODD, "\x81\xFF\x82"}, // not a standard rate
        {"300 e 8 1", CS8 | PARENB,
         "A\xFF"
         "B"},
        {"2400 n 5 2", CS5 | CSTOPB, "\xE1\xFF\xE2"},
    };
    for (const Setting &c : cases) {
        Pty pty;
        fresh("port0=tty:" + pty.slave);
        ASSERT_EQ(open_lines(pc.board, pc.board_config), "");
        const auto &line = *static_cast<const TtyLine *>(host_line(pc.board, 0));
        termios2 seen{};
        uint32_t chip_rate = 0, asked = 0;
        bool at_start[2] = {true, true};
        pc.at(ready, [&] {
            int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
            ioctl(fd, TCGETS2, &seen);
            close(fd);
            // The generator's rate: PCLK / 2 / (time constant + 2).
            const Z8530 &chip = pc.board.chip(0);
            chip_rate = 2457600 / ((chip.wr(0, 12) | chip.wr(0, 13) << 8) + 2);
            asked = line_cflag(line.settings());
            at_start[0] = line.rts_out();
            at_start[1] = line.dtr_out();
            // The peer sends FF between two letters: the port's error marking
            // doubles it, and it must reach the chip once.
            write(pty.master,
                  "A\xFF"
                  "B",
                  3);
            // The program's virtual clock outruns the kernel's delivery to
            // the port: the bytes wait there before it goes on.
            int waiting = 0;
            for (int i = 0; i < 2000 && waiting < 3; ++i) {
                ioctl(line.data_fd(), FIONREAD, &waiting);
                if (waiting < 3) usleep(5000);
            }
        });
        // RTS by Alt-T three times, then the closing sequence: every change
        // of the pins as the line drives them, checked against the chip's.
        keys_at(ready + 300 * ms, {alt('t')});
        keys_at(ready + 400 * ms, {alt('t')});
        keys_at(ready + 500 * ms, {alt('t')});
        quit_at(ready + 600 * ms);
        std::vector<std::pair<bool, bool>> pins;
        std::function<void()> *watch = repeating();
        *watch = [&, watch] {
            std::pair<bool, bool> now{line.rts_out(), line.dtr_out()};
            EXPECT_EQ(now, std::make_pair(pc.board.rts(0), pc.board.dtr(0)));
            if (pins.empty() || pins.back() != now) pins.push_back(now);
            pc.at_call(pc.calls + 1, *watch);
        };
        pc.at(ready + 200 * ms, *watch);
        pc.time_limit = ready + 2000 * ms;
        run(std::string("300 5 0 ") + c.line);
        EXPECT_EQ(pc.outcome, Outcome::exited);

        EXPECT_EQ(seen.c_cflag & CBAUD, (tcflag_t)BOTHER) << c.line;
        EXPECT_EQ(seen.c_ospeed, chip_rate) << c.line;
        EXPECT_EQ(seen.c_ispeed, chip_rate) << c.line;
        EXPECT_EQ(seen.c_cflag & CSTOPB, c.cflag & CSTOPB) << c.line;
        EXPECT_EQ(asked, c.cflag) << c.line;
        EXPECT_TRUE(seen.c_iflag & PARMRK);
        EXPECT_FALSE(at_start[0] || at_start[1]) << c.line;
        // (RTS, DTR): off; on, off, on by Alt-T; DTR raised, then both dropped.
        const std::vector<std::pair<bool, bool>> want = {{false, false}, {true, false},
                                                         {false, false}, {true, false},
                                                         {true, true},   {false, false}};
        EXPECT_EQ(pins, want) << c.line;

        std::string got;
        for (auto &a : board_trace())
            if (!a.write && a.port == 0x303) got += (char)a.value;
        EXPECT_EQ(got, c.read) << c.line;
        // What the chip sent reaches the port: the Alt-T keys' 0 bytes.
        std::string out;
        for (int i = 0; i < 20 && out.size() < 3; ++i) {
            pollfd pf{pty.master, POLLIN, 0};
            char b[16];
            if (poll(&pf, 1, 20) > 0) out.append(b, std::max<ssize_t>(0, read(pty.master, b, 16)));
        }
        EXPECT_EQ(out, std::string(3, '\0')) << c.line;
        pc.board.close_lines();
    }
}

// ---- The kernel's error marks become RR1 errors.

TEST(SerialPort, ErrorMarksBecomeCharactersWithTheirErrors) {
    struct Case {
        std::string raw;
        std::vector<LineChar> want;
    };
    const std::vector<Case> cases = {
        {"ab", {{'a', 0}, {'b', 0}}},
        {"\xFF\xFF", {{0xFF, 0}}},
        {std::string("\xFF\0x", 3), {{'x', rx_parity}}},
        {std::string("q\xFF\0\0r", 5), {{'q', 0}, {0, rx_parity}, {'r', 0}}}, // a break
        {"\xFFz", {{'z', 0}}},
    };
    for (const Case &c : cases) {
        MarkDecoder d;
        std::vector<LineChar> got;
        // One byte at a time: a mark split across reads decodes the same.
        for (char b : c.raw) {
            LineChar out;
            if (d.push((uint8_t)b, out, rx_parity)) got.push_back(out);
        }
        ASSERT_EQ(got.size(), c.want.size()) << testing::PrintToString(c.raw);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].byte, c.want[i].byte);
            EXPECT_EQ(got[i].errors, c.want[i].errors);
        }
    }
}

// ---- A TCP peer that goes away is called again, each failed round waiting
// twice as long as the one before, up to 4 s; a peer that stayed that long
// earns the short wait again. The line is driven on a clock of the test's
// own, so the waits are exact.

// A listening socket on 127.0.0.1:port (0: any free one) that another may
// take over once it is closed, its closed connections waiting or not.
int reusable_listener(int &port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    return s;
}

TEST(TcpPeer, CalledAgainAfterItLeavesWithAGrowingWait) {
    int port = 0;
    int listener = reusable_listener(port);
    ASSERT_GE(listener, 0);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    std::string error;
    auto line = std::make_unique<TcpLine>(where);
    ASSERT_TRUE(line->open(error)) << error;
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(line->state(), PeerState::there);

    int64_t now = 0;
    std::string heard;
    // One look as the board makes it, with the kernel given a moment to
    // report a refused call or a peer's close.
    auto look = [&] {
        for (int i = 0; i < 50; ++i) {
            line->check(now);
            LineChar got[16];
            int n = line->read(got, 16);
            for (int k = 0; k < n; ++k)
                heard += (char)got[k].byte;
            if (line->state() != PeerState::calling) return;
            usleep(1000);
        }
    };
    // Lets the line's clock run in 10 ms looks until `done`, at most `limit`.
    auto run_until = [&](int64_t limit, auto done) {
        for (int64_t end = now + limit;; now += 10 * ms) {
            look();
            if (done()) return true;
            if (now >= end) return false;
        }
    };

    close(peer);
    close(listener);
    ASSERT_TRUE(run_until(100 * ms, [&] { return line->state() == PeerState::waiting; }));
    // With nobody listening, every round fails: the waits between them.
    std::vector<int64_t> waits;
    int64_t call_due = now + line->next_call_in(now);
    waits.push_back(line->next_call_in(now));
    while (waits.size() < 6) {
        int64_t before = line->next_call_in(now);
        now = call_due;
        look();
        ASSERT_EQ(line->state(), PeerState::waiting) << "nobody listens: the call fails";
        int64_t wait = line->next_call_in(now);
        ASSERT_GT(wait, 0) << "after a wait of " << before / ms << " ms";
        waits.push_back(wait);
        call_due = now + wait;
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{250 * ms, 500 * ms, 1000 * ms, 2000 * ms, 4000 * ms,
                                           4000 * ms}));
    EXPECT_FALSE(line->cts() || line->dcd()) << "no peer, no pins";

    // The peer comes back on its port: the next call takes it, and bytes
    // flow both ways.
    listener = reusable_listener(port);
    ASSERT_GE(listener, 0) << "port " << port << ": " << strerror(errno);
    int64_t back = now;
    ASSERT_TRUE(run_until(5000 * ms, [&] { return line->state() == PeerState::there; }));
    EXPECT_LE(now - back, 4000 * ms + 10 * ms) << "called no later than the longest wait";
    EXPECT_TRUE(line->cts() && line->dcd());
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    line->send('x', 0, now);
    char b = 0;
    EXPECT_EQ(read(peer, &b, 1), 1);
    EXPECT_EQ(b, 'x');
    EXPECT_EQ(write(peer, "again", 5), 5);
    run_until(1000 * ms, [&] { return heard.size() >= 5; });
    EXPECT_EQ(heard, "again");

    // It stays 5 s and leaves: the first wait is the short one again.
    run_until(5000 * ms, [] { return false; });
    close(peer);
    ASSERT_TRUE(run_until(100 * ms, [&] { return line->state() == PeerState::waiting; }));
    EXPECT_EQ(line->next_call_in(now), 250 * ms);
    close(listener);
}

// ---- One owner per pty: link. A link that leads to a pseudo-terminal a
// running process holds is refused, naming the holder, and left as it is; a
// link whose pseudo-terminal has gone, or whose number a later one took, is
// one a killed run left, and is replaced. An ending line removes the link
// only while it is still its own.

struct LinkCase {
    const char *name;
    // Makes the link at `path`; gives what it names. `holder` stays open meanwhile.
    std::string (*make)(const std::string &path, std::unique_ptr<Pty> &holder);
    bool refused;
};

TEST(PtyLink, OneOwnerAtATime) {
    const std::string path = scratch_dir() + "/owned";
    const std::string me = "line_tests (process " + std::to_string(getpid()) + ")";
    const std::vector<LinkCase> cases = {
        {"held by a running process",
         [](const std::string &at, std::unique_ptr<Pty> &holder) {
             holder = std::make_unique<Pty>();
             symlink(holder->slave.c_str(), at.c_str());
             return holder->slave;
         },
         true},
        {"its pseudo-terminal gone",
         [](const std::string &at, std::unique_ptr<Pty> &) {
             // Made while its pty was there, as a killed run's link was: a
             // number freed and at once taken by a test running beside this
             // one is then newer than the link, and the case stays the same.
             Pty gone;
             symlink(gone.slave.c_str(), at.c_str());
             timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
             utimensat(AT_FDCWD, at.c_str(), old, AT_SYMLINK_NOFOLLOW);
             return gone.slave;
         },
         false},
        {"its number taken since by another",
         [](const std::string &at, std::unique_ptr<Pty> &holder) {
             holder = std::make_unique<Pty>();
             symlink(holder->slave.c_str(), at.c_str());
             timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
             utimensat(AT_FDCWD, at.c_str(), old, AT_SYMLINK_NOFOLLOW);
             return holder->slave;
         },
         false},
    };
    for (const LinkCase &c : cases) {
        unlink(path.c_str());
        std::unique_ptr<Pty> holder;
        const std::string before = c.make(path, holder);
        std::string error;
        std::unique_ptr<HostLine> line = open_line(Cable::pty, path, "port0=pty:" + path, error);
        char now[64] = {};
        readlink(path.c_str(), now, sizeof now - 1);
        if (c.refused) {
            EXPECT_FALSE(line) << c.name;
            EXPECT_NE(error.find("pty:" + path + " is in use by " + me), std::string::npos)
                << c.name << ": " << error;
            EXPECT_EQ(error.find("; write"), std::string::npos) << c.name << ": " << error;
            EXPECT_EQ(now, before) << c.name << ": the holder's link was touched";
            continue;
        }
        ASSERT_TRUE(line) << c.name << ": " << error;
        if (holder) {
            EXPECT_NE(now, before) << c.name << ": not replaced";
        }
        // The link leads to the line's own pseudo-terminal.
        int peer = open(path.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(peer, 0) << c.name << ": the new link leads nowhere";
        line->check(0);
        EXPECT_TRUE(line->peer()) << c.name << ": the link is not the line's";
        close(peer);
        // Another run that took the path since keeps it when this one ends.
        Pty other;
        unlink(path.c_str());
        symlink(other.slave.c_str(), path.c_str());
        line.reset();
        char after[64] = {};
        readlink(path.c_str(), after, sizeof after - 1);
        EXPECT_EQ(after, other.slave) << c.name << ": another's link removed";
    }
    unlink(path.c_str());
}

// ---- A peer that stops reading holds the transmitter back, as flow control
// would: the character it does not take waits, the transmit buffer stays
// full, and once the peer reads again everything arrives, in order. A peer
// that goes away meanwhile is a quiet wire again. The board is driven on its
// own, its channel A programmed as the program's polled transmitter uses it.

struct HeldPeer {
    const char *name;
    Cable cable;
};
void PrintTo(const HeldPeer &p, std::ostream *os) {
    *os << p.name;
}

class HeldLine : public ::testing::TestWithParam<HeldPeer> {};

TEST_P(HeldLine, APeerThatStopsReadingHoldsTheTransmitterAndLosesNothing) {
    const HeldPeer &p = GetParam();
    const std::string link = scratch_dir() + "/held";
    int port = closed_port();
    BoardConfig config;
    std::string wiring =
        p.cable == Cable::pty ? "port0=pty:" + link : "port0=listen:" + std::to_string(port);
    ASSERT_EQ(parse_board(wiring, config), "");
    Board board;
    ASSERT_EQ(open_lines(board, config), "");
    board.configure(config, nullptr);
    int64_t now = 0;
    auto w = [&](int reg, uint8_t v) {
        board.write(0x302, (uint8_t)reg, now);
        board.write(0x302, v, now);
    };
    auto rr = [&](int reg) {
        if (reg) board.write(0x302, (uint8_t)reg, now);
        return board.read(0x302, now);
    };
    // Async 8N1, x16, time constant 2: 38400 bit/s; DTR, RTS, both directions on.
    for (auto [reg, v] : {std::pair{4, 0x44},
                          {3, 0xC1},
                          {5, 0xEA},
                          {11, 0x50},
                          {12, 2},
                          {13, 0},
                          {14, 0x02},
                          {14, 0x03}})
        w(reg, (uint8_t)v);
    const int64_t t = board.chip(0).char_time(0);
    ASSERT_NEAR((double)t, 1e10 / 38400, 1) << "the programming gives 38400 bit/s, 8N1";

    int peer = -1;
    if (p.cable == Cable::pty) {
        peer = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios2 raw;
        ASSERT_EQ(ioctl(peer, TCGETS2, &raw), 0);
        raw.c_iflag = 0;
        raw.c_oflag = 0;
        raw.c_lflag = 0;
        ioctl(peer, TCSETS2, &raw);
    } else {
        peer = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int small = 1024; // the peer's window closes soon
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        connect(peer, (sockaddr *)&a, sizeof a);
    }
    ASSERT_GE(peer, 0);
    // The line takes the peer on a look.
    for (int i = 0; i < 500 && !host_line(board, 0)->peer(); ++i) {
        now += 4 * ms;
        board.advance(now);
        usleep(1000);
    }
    ASSERT_TRUE(host_line(board, 0)->peer());
    if (p.cable == Cable::listen) {
        // Without it the kernel keeps megabytes for a peer that stopped.
        int small = 4096;
        setsockopt(host_line(board, 0)->data_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }

    std::string sent, got;
    uint32_t seed = 1;
    // The program's transmitter: a new character whenever the buffer is empty.
    auto step = [&](bool more = true) {
        now += t / 5;
        board.advance(now);
        if (more && (rr(0) & 0x04)) {
            seed = seed * 1103515245 + 12345;
            char c = (char)(seed >> 16);
            board.write(0x303, (uint8_t)c, now);
            sent += c;
        }
    };
    auto drain = [&] {
        char b[4096];
        ssize_t n;
        while ((n = read(peer, b, sizeof b)) > 0)
            got.append(b, (size_t)n);
    };
    auto wake_if_ready = [&] {
        pollfd fds[4];
        int n = line_pollfds(board, fds, 4);
        if (::poll(fds, (nfds_t)n, 0) > 0) board.woken();
    };
    // Until held for a whole second of the line with not one more character
    // going. The kernel may still be moving what it took on to the peer's
    // side (a busy host does that late), which lets a few more in: then the
    // line is looked at again a little later, within a deadline.
    auto run_until_held = [&](size_t most) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t at_hold;
        do {
            while (sent.size() < most && !board.chip(0).tx_held(0))
                step();
            at_hold = sent.size();
            for (int64_t end = now + 1'000'000'000; now < end;)
                step();
            if (sent.size() == at_hold) break;
            usleep(10'000);
        } while (std::chrono::steady_clock::now() < deadline);
        return at_hold;
    };

    // 1. The peer reads nothing: the kernel's buffer fills, then the line holds.
    size_t held_at = run_until_held(400'000);
    ASSERT_TRUE(board.chip(0).tx_held(0)) << "no hold after " << sent.size() << " characters";
    ASSERT_EQ(held_at, sent.size()) << "characters left while held";
    EXPECT_EQ(rr(0) & 0x04, 0) << "Tx buffer empty while held";
    EXPECT_EQ(rr(1) & 0x01, 0) << "All Sent while held";
    // An idle run waits for the peer to take more, and is not woken meanwhile.
    pollfd fds[4];
    int n = line_pollfds(board, fds, 4);
    ASSERT_EQ(n, 1);
    EXPECT_TRUE(fds[0].events & POLLOUT);
    EXPECT_EQ(::poll(fds, 1, 0), 0);

    // 2. The peer reads again: what was held flows, and more after it, whole.
    const size_t total = sent.size() + 3000;
    auto start = std::chrono::steady_clock::now();
    while ((sent.size() < total || got.size() < sent.size()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        drain();
        wake_if_ready();
        step(sent.size() < total);
        if (sent.size() >= total) usleep(100);
    }
    EXPECT_EQ(sent.size(), total);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the peer got the characters out of order or changed";

    // 3. Held again, then the peer goes: a quiet wire, the transmitter runs on.
    got.clear();
    run_until_held(sent.size() + 400'000);
    ASSERT_TRUE(board.chip(0).tx_held(0));
    close(peer);
    size_t before = sent.size();
    for (int i = 0; i < 200 && sent.size() < before + 100; ++i) {
        for (int k = 0; k < 25; ++k)
            step();
        wake_if_ready();
        usleep(500);
    }
    EXPECT_FALSE(board.chip(0).tx_held(0));
    EXPECT_GE(sent.size(), before + 100) << "the transmitter stays held with no peer";
    board.close_lines();
}

INSTANTIATE_TEST_SUITE_P(Peers, HeldLine,
                         ::testing::Values(HeldPeer{"pty", Cable::pty},
                                           HeldPeer{"tcp", Cable::listen}),
                         names::by([](const HeldPeer &p) { return std::string(p.name); }));

// ---- A peer program on the pseudo-terminal in real time: both ways, at the
// rate the program set. The times are the host's: they are printed, and held
// only to what the framing forbids (faster) and generous bounds.

TEST(PseudoTerminal, PeerExchangesBytesInRealTimeAtTheProgrammedRate) {
    std::string link = scratch_dir() + "/peer";
    fresh("port0=pty:" + link);
    ASSERT_EQ(open_lines(pc.board, pc.board_config), "");
    pc.virtual_time = false;
    pc.trace_ports = true;
    const int64_t t = 10 * 1'000'000'000LL / 9600;

    std::string typed;
    for (int i = 0; i < 200; ++i)
        typed += (char)('a' + i % 26);
    std::string burst;
    for (int i = 0; i < 2000; ++i)
        burst += (char)('0' + i % 64);

    // The peer: opens the link, sends its burst as fast as the line takes
    // it, and reads what comes, with the time it came.
    std::vector<std::pair<int64_t, char>> heard;
    std::thread peer([&] {
        int fd = -1;
        for (int i = 0; i < 200 && fd < 0; ++i) {
            fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) usleep(5000);
        }
        if (fd < 0) return;
        usleep(700'000); // the frame is up
        size_t written = 0;
        auto start = std::chrono::steady_clock::now();
        while ((heard.size() < typed.size() || written < burst.size()) &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
            pollfd p{fd, short(POLLIN | (written < burst.size() ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (p.revents & POLLOUT) {
                ssize_t n = write(fd, burst.data() + written, burst.size() - written);
                if (n > 0) written += (size_t)n;
            }
            char b[64];
            ssize_t n = (p.revents & POLLIN) ? read(fd, b, sizeof b) : 0;
            int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
            for (ssize_t i = 0; i < n; ++i)
                heard.emplace_back(now, b[i]);
        }
        close(fd);
    });
    type_at(ready + 300 * ms, typed);
    quit_at(ready + 3200 * ms);
    run("300 5 0 9600 n 8 1");
    peer.join();
    EXPECT_EQ(pc.outcome, Outcome::exited);

    std::string got;
    for (auto &h : heard)
        got += h.second;
    EXPECT_EQ(got, typed);
    std::string received;
    std::vector<int64_t> reads;
    for (auto &a : board_trace())
        if (!a.write && a.port == 0x303) {
            received += (char)a.value;
            reads.push_back(a.when);
        }
    EXPECT_EQ(received, burst);
    if (heard.size() == typed.size() && reads.size() == burst.size()) {
        double out = double(heard.back().first - heard.front().first) / 1e9;
        double in = double(reads.back() - reads.front()) / 1e9;
        std::printf("real time at 9600 8N1: %zu characters out in %.3f s (framing: %.3f s), "
                    "%zu in in %.3f s (framing: %.3f s)\n",
                    typed.size(), out, double(typed.size() - 1) * t / 1e9, burst.size(), in,
                    double(burst.size() - 1) * t / 1e9);
        // The peer reads in chunks: its first and last reads may each be a
        // few characters late. Never faster than the framing; the upper
        // bounds leave room for a host busy with other work (the emulated
        // clock then falls behind the host's) and catch a line paced by
        // something slower than the character time.
        EXPECT_GT(out, 0.9 * (double)(typed.size() - 1) * t / 1e9);
        EXPECT_LT(out, 4.0 * (double)(typed.size() - 1) * t / 1e9);
        EXPECT_GE(in, double(burst.size() - 1) * t / 1e9 * 0.999);
        EXPECT_LT(in, 4.0 * double(burst.size() - 1) * t / 1e9);
    }
    pc.board.close_lines();
    EXPECT_FALSE(exists(link));
}

} // namespace
