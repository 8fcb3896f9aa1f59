// Keys from the host reach the emulated keyboard as the PC takes them: the
// feed's rules on their own, and the program fed by it on the PC.
#include <unistd.h>

#include "pc/front_end.h"
#include "host/key_feed.h"
#include "tests/scenario.h"

using namespace scenario;

namespace {

using Line = KeyFeed::Line;

struct Fed {
    KeyFeed feed;
    Line line = Line::ready;
    int bells = 0;
    Fed() {
        feed.line = [this] { return line; };
        feed.bell = [this] { ++bells; };
    }
    // Keys taken at `at_ms`, one each while the program keeps asking.
    std::vector<uint16_t> take(int64_t at_ms, int asks = 1) {
        std::vector<uint16_t> got;
        uint16_t k;
        for (int i = 0; i < asks; ++i)
            if (feed.take(at_ms * ms, &k)) got.push_back(k);
        return got;
    }
};

// A pipe holding `bytes`, its write end closed unless `open`; the read end.
int pipe_of(const std::string &bytes, bool open = false) {
    int p[2];
    if (pipe(p) != 0) return -1;
    EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    if (!open) close(p[1]);
    return p[0];
}

TEST(KeyFeed, AKeyGoesOnlyWhileTheTransmitBufferIsEmptyOrNoChannelIsInUse) {
    Fed f;
    f.feed.typed('a');
    f.feed.typed('b');
    f.feed.typed('c');
    f.line = Line::busy;
    EXPECT_TRUE(f.take(0).empty());
    f.line = Line::ready;
    EXPECT_EQ(f.take(1), std::vector<uint16_t>{'a'});
    f.line = Line::none;
    EXPECT_EQ(f.take(2, 5), (std::vector<uint16_t>{'b', 'c'}));
    EXPECT_FALSE(f.feed.held());
}

// Standard input's bytes are keys with the PC's scan codes, none of them a
// command (a 0 byte is Ctrl-2's key, ESC the Esc key), and they go before
// the terminal's keys, which wait for its end.
TEST(KeyFeed, StandardInputFirstEachByteAKeyThenTheTerminal) {
    Fed f;
    const int fd = pipe_of(std::string("aZ\r\033\0", 5) + "x");
    ASSERT_GE(fd, 0);
    f.feed.read_from(fd);
    f.feed.typed('t');
    EXPECT_EQ(f.take(0, 8),
              (std::vector<uint16_t>{0x1E61, 0x2C5A, 0x1C0D, 0x011B, 0x0300, 0x2D78, 't'}));
    close(fd);
}

TEST(KeyFeed, TheTerminalsKeysWaitWhileStandardInputIsOpen) {
    Fed f;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    f.feed.read_from(p[0]);
    f.feed.typed('t');
    EXPECT_TRUE(f.take(0).empty()) << "standard input may have more";
    ASSERT_EQ(write(p[1], "s", 1), 1);
    EXPECT_EQ(f.take(2), std::vector<uint16_t>{0x1F73});
    close(p[1]);
    EXPECT_EQ(f.take(4, 2), std::vector<uint16_t>{'t'});
    close(p[0]);
}

// The terminal's Alt-X is never held behind standard input: what standard
// input still had is dropped (no beep: nothing the user typed).
TEST(KeyFeed, TheTerminalsAltXEndsStandardInput) {
    Fed f;
    const int fd = pipe_of("abc", true);
    ASSERT_GE(fd, 0);
    f.feed.read_from(fd);
    EXPECT_EQ(f.take(0), std::vector<uint16_t>{0x1E61});
    f.feed.typed('t');
    f.feed.typed(KeyFeed::alt_x);
    EXPECT_EQ(f.take(1, 4), (std::vector<uint16_t>{'t', KeyFeed::alt_x}));
    EXPECT_EQ(f.bells, 0);
    close(fd);
}

// A transmitter that takes nothing holds keys back, Alt-X among them, until a
// key has waited on it for a second; then Alt-X goes at once and what waited
// with it is dropped with a beep. Keys without Alt-X wait however long.
TEST(KeyFeed, AStuckTransmitterLetsAltXThroughAfterASecond) {
    struct Case {
        std::vector<uint16_t> typed;
        int64_t first_ms, then_ms;
        std::vector<uint16_t> at_then;
        int bells;
    };
    const Case cases[] = {
        {{'a', 'b', KeyFeed::alt_x, 'c'}, 0, 999, {}, 0},
        {{'a', 'b', KeyFeed::alt_x, 'c'}, 0, 1000, {KeyFeed::alt_x}, 1},
        {{KeyFeed::alt_x}, 5, 1005, {KeyFeed::alt_x}, 0},
        {{'a', 'b'}, 0, 60'000, {}, 0},
    };
    for (const Case &c : cases) {
        Fed f;
        f.line = Line::busy;
        for (uint16_t k : c.typed)
            f.feed.typed(k);
        EXPECT_TRUE(f.take(c.first_ms).empty());
        EXPECT_EQ(f.take(c.then_ms, 3), c.at_then) << c.then_ms;
        EXPECT_EQ(f.bells, c.bells) << c.then_ms;
        EXPECT_EQ(f.feed.held(), c.at_then.empty()) << c.then_ms;
    }
    // The wait starts again once the line has taken a key.
    Fed f;
    f.line = Line::busy;
    f.feed.typed('a');
    f.feed.typed(KeyFeed::alt_x);
    EXPECT_TRUE(f.take(0).empty());
    f.line = Line::ready;
    EXPECT_EQ(f.take(900), std::vector<uint16_t>{'a'});
    f.line = Line::busy;
    EXPECT_TRUE(f.take(1500).empty()) << "stuck only since 1500";
    EXPECT_EQ(f.take(2500), std::vector<uint16_t>{KeyFeed::alt_x});
}

// On the PC: a paste longer than the program's 255-key queue (or one key),
// then Alt-X, all at once. The keys go as the program takes them and the chip sends
// them: no beep, every key on the line in order, and Alt-X's 0 byte after
// them once the PC has run on past the program's end.
TEST(KeyFeedOnThePc, APasteThenAltXReachesTheLineWhole) {
    struct Case {
        const char *rate;
        int keys;
    };
    for (auto [rate, keys] : {Case{"9600", 600}, Case{"1228800", 600}, Case{"9600", 1}}) {
        fresh();
        KeyFeed feed;
        feed.line = [] {
            const int b = transmit_buffer(pc.board);
            return b < 0 ? Line::none : b ? Line::ready : Line::busy;
        };
        std::string paste;
        for (int i = 0; i < keys; ++i)
            paste += char(33 + i % 90);
        pc.at(ready, [&] {
            for (char c : paste)
                feed.typed(uint16_t(ascii_scan(uint8_t(c)) << 8 | uint8_t(c)));
            feed.typed(KeyFeed::alt_x);
        });
        pc.feed = &feed;
        const Outcome how = run(std::string("300 5 0 ") + rate + " n 8 1");
        const int64_t ended = pc.now;
        finish_sending(pc);
        pc.feed = nullptr;
        ASSERT_EQ(how, Outcome::exited) << rate;
        EXPECT_EQ(beeps(), 0) << rate;
        EXPECT_EQ(sent(0), paste + std::string(1, '\0')) << rate;
        EXPECT_LE(pc.now - ended, 2 * pc.board.chip(0).char_time(0)) << rate;
    }
}

TEST(KeyFeedOnThePc, TheTransmitBufferAsTheGateSeesIt) {
    fresh();
    int before = 0, idle = -2;
    before = transmit_buffer(pc.board);
    pc.at(ready, [&] { idle = transmit_buffer(pc.board); });
    quit_at(ready + 10 * ms);
    ASSERT_EQ(run("300 5 3 9600 e 7 2"), Outcome::exited);
    EXPECT_EQ(before, -1) << "no channel in use before the program";
    EXPECT_EQ(idle, 1);
}

} // namespace
