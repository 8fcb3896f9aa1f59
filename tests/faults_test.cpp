// Faults on the virtual clock, where the counts are exact: 10,000 keys
// offered at once to the transmit queue, and the program closed in the middle
// of a flood with the capture on. The same faults in a real terminal are in
// e2e/faults.sh.
#include "tests/names.h"
#include "host/terminal.h"
#include "tests/scenario.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace scenario;

namespace {

struct PasteCase {
    const char *name;
    const char *args;
    int64_t char_ns; // one character's time on the line
};
void PrintTo(const PasteCase &c, std::ostream *os) {
    *os << c.name;
}

class Paste : public ::testing::TestWithParam<PasteCase> {};

// Each key beyond 255 waiting beeps for 20 ms and is dropped; every other key
// is sent once, in the order typed.
TEST_P(Paste, TenThousandKeysIntoAFullQueue) {
    const PasteCase &c = GetParam();
    fresh("port0=none");
    constexpr int n = 10000;
    // Bytes 1 to 255 in turn: two keys alike are 255 apart, so a key sent
    // twice or out of order cannot pass for a later one.
    std::string paste;
    for (int i = 0; i < n; ++i)
        paste += (char)(1 + i % 255);
    type_at(ready, paste);
    quit_at(ready + 100'000 * ms);
    ASSERT_EQ(run(c.args), Outcome::exited) << pc.fault_text;
    pc.board.advance(pc.now + 10 * ms); // the last byte handed to the chip leaves
    std::string out = sent(0);
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\0') << "Alt-X's own 0 byte, after all the paste";
    out.pop_back();

    // Which keys went out: the paste's own order, nothing twice.
    std::vector<int> dropped;
    size_t j = 0;
    for (char k : out) {
        while (j < paste.size() && paste[j] != k)
            dropped.push_back((int)j++);
        ASSERT_LT(j, paste.size()) << "sent a byte not typed, or out of order";
        ++j;
    }
    while (j < paste.size())
        dropped.push_back((int)j++);
    EXPECT_EQ(out.substr(0, 255), paste.substr(0, 255)) << c.name << ": the first 255 all queued";

    std::vector<SpeakerEvent> on;
    for (size_t i = 0; i < pc.speaker.size(); ++i)
        if (pc.speaker[i].hz == 800) {
            on.push_back(pc.speaker[i]);
            ASSERT_LT(i + 1, pc.speaker.size());
            ASSERT_EQ(pc.speaker[i + 1].hz, 0);
            ASSERT_NEAR((double)(pc.speaker[i + 1].when - pc.speaker[i].when) / ms, 20.0, 0.1)
                << "a 20 ms beep";
        }
    ASSERT_EQ(on.size(), dropped.size()) << c.name << ": one beep for each key dropped";
    ASSERT_GT(dropped.size(), 1000u);

    // At each beep, 255 keys wait: those accepted before the dropped one, less
    // those handed to the chip: the ones started on the line, and one in its
    // transmit buffer (the loop refills it far sooner than a character's time).
    const std::vector<SentByte> &line = pc.board.sent(0);
    size_t started = 0;
    for (size_t k = 0; k < on.size(); ++k) {
        while (started < line.size() && line[started].when - c.char_ns <= on[k].when)
            ++started;
        const int accepted = dropped[k] - (int)k;
        ASSERT_EQ(accepted - (int)started - 1, 255) << c.name << ": beep " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Paste,
                         ::testing::Values(PasteCase{"9600 bit/s", "300 5 0 9600 n 8 1", 1041667},
                                           PasteCase{"115200 bit/s", "300 5 0 115200 e 8 1",
                                                     95486}),
                         names::by([](const PasteCase &c) { return names::underscored(c.name); }));

// Alt-X in the middle of a flood with the capture on
// (the way SIGTERM and SIGHUP end the program): the log holds exactly the
// records of every character the program read from the chip, the last ones
// too, and those are what was sent, with none missing.
TEST(Closing, MidFloodTheLogHoldsEverythingRead) {
    fresh("port0=none");
    const std::string path = pc.dos.cwd + "/LOGFILE.TXT";
    unlink(path.c_str());
    std::string flood;
    for (int i = 0; i < 40000; ++i)
        flood += i % 50 == 48 ? '\r' : i % 50 == 49 ? '\n' : (char)(' ' + (i * 7) % 95);
    keys_at(ready, {alt('l')});
    receive_at(ready + 10 * ms, 0, flood); // 3.5 s at 115200 bit/s
    quit_at(ready + 1000 * ms);
    ASSERT_EQ(run("300 5 0 115200 n 8 1"), Outcome::exited) << pc.fault_text;
    std::string read;
    for (const PortAccess &a : board_trace())
        if (a.port == 0x303 && !a.write) read += (char)a.value;
    ASSERT_GT(read.size(), 10000u);
    ASSERT_LT(read.size(), flood.size()) << "closed in the middle";
    EXPECT_EQ(read, flood.substr(0, read.size())) << "nothing overrun";
    EXPECT_EQ(slurp(path), records(read));
}

// Alt-X with a character arriving at each platform call from the key on, to
// the end: whenever it came, if the program read it, it is in the log.
TEST(Closing, ACharacterAtEveryCallOfTheClosingIsLoggedIfRead) {
    const std::string path = scratch_dir() + "/LOGFILE.TXT";
    auto once = [&](int n, uint64_t *calls) {
        fresh("port0=none");
        unlink(path.c_str());
        keys_at(ready, {alt('l')});
        receive_at(ready + 1 * ms, 0, "ab");
        quit_at(ready + 10 * ms);
        uint64_t start = 0;
        pc.at(ready + 10 * ms, [&] {
            start = pc.calls;
            if (n >= 0) pc.at_call(pc.calls + (uint64_t)n, [] { pc.board.arrive(0, 'R'); });
        });
        EXPECT_EQ(run("300 5 0 9600 n 8 1"), Outcome::exited) << pc.fault_text;
        if (calls) *calls = pc.calls - start;
        std::string read;
        for (const PortAccess &a : board_trace())
            if (a.port == 0x303 && !a.write) read += (char)a.value;
        return std::make_pair(read, slurp(path));
    };
    uint64_t calls = 0;
    once(-1, &calls);
    ASSERT_GT(calls, 10u);
    int taken = 0;
    for (int n = 0; n <= (int)calls; ++n) {
        auto [read, log] = once(n, nullptr);
        taken += read == "abR";
        ASSERT_TRUE(read == "ab" || read == "abR") << "call " << n << ": read " << read;
        ASSERT_EQ(log, read) << "the character came at call " << n << " of " << calls;
    }
    EXPECT_GT(taken, 0) << "some arrivals are read before the line closes";
    EXPECT_LT(taken, (int)calls) << "and some after it closed";
}

} // namespace

namespace {

// A stop signal types Alt-X; a program that never reads it (here one that
// only polls a port) is stopped a second later as a fault, with the reason,
// while the real program ends through its Alt-X well within that second.
TEST(Stop, AProgramDeafToAltXIsStoppedASecondAfterTheSignal) {
    for (bool deaf : {true, false}) {
        SCOPED_TRACE(deaf ? "polling a port forever" : "the program");
        fresh("port0=none");
        int64_t signalled = ready + 10 * ms;
        pc.at(signalled, [] {
            Terminal::stop_signal = SIGTERM;
            Terminal::stop_requested = 1;
        });
        Outcome how = deaf ? pc.run({},
                                    [] {
                                        for (;;)
                                            io_in(0x80);
                                        return 0;
                                    })
                           : run("300 5 0 9600 n 8 1");
        Terminal::stop_requested = 0;
        Terminal::stop_signal = 0;
        if (deaf) {
            ASSERT_EQ(how, Outcome::fault);
            EXPECT_EQ(pc.fault_text, "the program did not end within a second of SIGTERM");
            EXPECT_GE(pc.now, signalled + 1000 * ms);
            EXPECT_LT(pc.now, signalled + 1010 * ms);
        } else {
            ASSERT_EQ(how, Outcome::exited) << pc.fault_text;
            EXPECT_EQ(pc.exit_status, 0);
            EXPECT_LT(pc.now, signalled + 100 * ms);
        }
    }
}

} // namespace
