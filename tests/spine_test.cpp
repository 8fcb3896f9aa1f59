// Opening, the keyboard loop with its queue and command keys, and closing.
#include "tests/names.h"
#include "tests/scenario.h"

using namespace scenario;

namespace {

const char *const example = "300 5 0 9600 n 8 1";

// The fifteen programming steps and the board check, as port accesses, for a
// channel whose control port is `ctl`, with the example's line settings.
std::vector<PortAccess> programming(uint16_t ctl) {
    std::vector<std::pair<uint8_t, uint8_t>> steps = {{9, 0xC0},  {1, 0x10},  {2, 0x00}, {3, 0xC1},
                                                      {4, 0x04},  {5, 0x68},  {9, 0x08}, {10, 0x00},
                                                      {11, 0x50}, {12, 0xFE}, {13, 0x00}};
    std::vector<PortAccess> out;
    for (auto [reg, v] : steps) {
        out.push_back(wr(ctl, reg));
        out.push_back(wr(ctl, v));
    }
    out.push_back(wr(ctl, 12));
    out.push_back(rd(ctl, 0xFE));
    out.push_back(wr(ctl, 13));
    out.push_back(rd(ctl, 0x00));
    for (auto [reg, v] : std::vector<std::pair<uint8_t, uint8_t>>{{14, 0x03}, {15, 0x00}}) {
        out.push_back(wr(ctl, reg));
        out.push_back(wr(ctl, v));
    }
    return out;
}

struct PortCase {
    int port;
    uint16_t control;
};
void PrintTo(const PortCase &c, std::ostream *os) {
    *os << "port " << c.port;
}

class Programming : public ::testing::TestWithParam<PortCase> {};

TEST_P(Programming, ExactSequenceThenInterruptAttached) {
    auto [port, control] = GetParam();
    fresh();
    // Another channel of the same chip, programmed beforehand, loses it all:
    // step 1 resets the whole chip.
    int sibling = port ^ 1;
    uint16_t sibling_ctl = (uint16_t)(0x300 + (sibling / 2) * 4 + (sibling % 2 ? 0 : 2));
    pc.board.write(sibling_ctl, 3, 0);
    pc.board.write(sibling_ctl, 0xC1, 0);
    snapshot_at(450 * ms);
    quit_at(ready);
    ASSERT_EQ(run("300 5 " + std::to_string(port) + " 9600 n 8 1"), Outcome::exited);

    auto trace = board_trace();
    auto want = programming(control);
    ASSERT_GE(trace.size(), want.size());
    EXPECT_EQ(std::vector<PortAccess>(trace.begin(), trace.begin() + (long)want.size()), want);
    EXPECT_EQ(pc.board.chip(sibling).wr(Board::channel(sibling), 3) & 0x01, 0)
        << "the other channel of the chip was reset";

    char shown[64];
    std::snprintf(shown, sizeof shown, "SCC%d    9600    N   8   1   BASEADDR= %X", port, control);
    EXPECT_EQ(row(2, 1, 41, snap), shown);
}

INSTANTIATE_TEST_SUITE_P(FourPorts, Programming,
                         ::testing::Values(PortCase{0, 0x302}, PortCase{1, 0x300},
                                           PortCase{2, 0x306}, PortCase{3, 0x304}),
                         names::by([](const PortCase &c) {
                             return "Port" + std::to_string(c.port);
                         }));

TEST(Opening, SummaryWaitsHalfASecondBeforeTheFrame) {
    fresh();
    snapshot_at(450 * ms);
    quit_at(ready);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(text(snap), "\nSCC0    9600    N   8   1   BASEADDR= 302");
}

struct CheckCase {
    const char *board, *args, *message;
    bool reads_high; // whether RR13 is read at all
};
void PrintTo(const CheckCase &c, std::ostream *os) {
    *os << c.board << ", typed " << c.args;
}

class BoardCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(BoardCheck, MessageWithTheTypedAddress) {
    const CheckCase &c = GetParam();
    fresh(c.board);
    ASSERT_EQ(run(c.args), Outcome::exited);
    EXPECT_EQ(pc.exit_status, 1);
    std::string shown = text();
    EXPECT_EQ(shown.substr(shown.find('\n', 1) + 1), c.message);
    bool read13 = false;
    std::vector<PortAccess> trace; // without the bus pauses between them
    for (auto &a : pc.trace)
        if (a.port != 0x80) trace.push_back(a);
    for (size_t i = 0; i + 1 < trace.size(); ++i)
        read13 |= trace[i].write && trace[i].value == 13 && !trace[i + 1].write;
    EXPECT_EQ(read13, c.reads_high);
    EXPECT_EQ(pc.pic.mask(false), Pic::boot_mask_master) << "nothing hooked";
    EXPECT_EQ(pc.vector(0x0D) >> 16, 0xF000u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, BoardCheck,
    ::testing::Values(
        // Nothing at all: every port floats at 0xFF, the low byte 0xFE differs.
        CheckCase{"base=none", "0x2F0 5 0 9600 n 8 1", "SCC board not found at address 2F0!",
                  false},
        // A board, but at another address than the one typed.
        CheckCase{"base=300", "200 5 1 9600 n 8 1", "SCC board not found at address 200!", false},
        // Time constant 0x00FF: the low byte matches the floating bus, the high one does not.
        CheckCase{"base=none", "300 5 0 9560 n 8 1", "SCC board not found at address 300!", true}),
    names::by([](const CheckCase &c) {
        return names::underscored(std::string(c.board) + " typed " + c.args);
    }));

// ---- the keyboard loop and the queue

TEST(Queue, FullAt255EvenAfterTheIndicesWrap) {
    fresh("port0=none");
    // At 38 bit/s a character takes 263 ms on the line.
    std::string first = "abcdefgh", burst;
    for (int i = 0; i < 258; ++i)
        burst += (char)('A' + i % 26);
    type_at(ready, first);
    // Eight sent and gone: rp = 8. Two more leave at once (shifter and
    // buffer): rp = 10; then 255 wait, wp = 265 % 256 = 9, and the next beeps.
    type_at(ready + 3000 * ms, burst);
    snapshot_at(ready + 3100 * ms);
    int beeps_when_full = 0;
    pc.at(ready + 3100 * ms, [&] { beeps_when_full = beeps(); });
    // One has gone by now: one place is free again, then the next beeps again.
    type_at(ready + 3400 * ms, "12");
    int beeps_after_two = 0;
    pc.at(ready + 3450 * ms, [&] { beeps_after_two = beeps(); });
    quit_at(ready + 3500 * ms);
    ASSERT_EQ(run("300 5 0 38 n 8 1"), Outcome::exited);

    EXPECT_EQ(beeps_when_full, 1) << "the 258th key of the burst";
    EXPECT_EQ(beeps_after_two, 2) << "of the two keys after one was sent, the second";
    EXPECT_EQ(beeps(), 3) << "and Alt-X's 0 byte, offered to a full queue";
    // Let the line finish what was handed to the chip.
    pc.board.advance(pc.now + 1000 * ms);
    std::string expect_sent = first + burst.substr(0, 3);
    EXPECT_EQ(sent(0).substr(0, expect_sent.size()), expect_sent);
}

TEST(Queue, AcceptedKeysAreSentOnceInOrder) {
    fresh("port0=none");
    std::string burst;
    for (int i = 0; i < 400; ++i)
        burst += (char)(' ' + i % 95);
    type_at(ready, burst);
    quit_at(ready + 20000 * ms);
    ASSERT_EQ(run("300 5 0 1200 n 8 1"), Outcome::exited);
    std::string out = sent(0);
    // Dropped keys leave gaps, but what went out is the burst's order.
    size_t j = 0;
    for (char c : out) {
        while (j < burst.size() && burst[j] != c)
            ++j;
        ASSERT_LT(j, burst.size()) << "sent a byte not typed, or out of order";
        ++j;
    }
    EXPECT_EQ((int)out.size() + beeps(), 400) << "every key is either sent or beeped";
}

TEST(Queue, AltXSendsAtMostOneMore) {
    fresh("port0=none");
    type_at(ready, "abcdef");
    quit_at(ready + 300 * ms); // 'a' left at once, 'b' waits in the chip
    ASSERT_EQ(run("300 5 0 38 n 8 1"), Outcome::exited);
    pc.board.advance(pc.now + 5000 * ms);
    EXPECT_EQ(sent(0), "abc") << "the two in the chip, and one more in the last pass";
}

TEST(Keys, ExtendedKeysQueueTheirZeroByteAfterTheirCommand) {
    fresh("port0=none");
    keys_at(ready, {extended(scan::f1), key_of('\r'), key_of(8), key_of(27), key_of(3),
                    extended(scan::up), alt('t'), alt('q')});
    quit_at(ready + 100 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    pc.board.advance(pc.now + 100 * ms);
    EXPECT_EQ(sent(0), std::string("\0\r\x08\x1b\x03\0\0\0\0", 9));
}

TEST(Rts, AltTTwiceLeavesWr5AsItWas) {
    fresh();
    bool on_after_one = false;
    uint8_t wr5_after_two = 0;
    keys_at(ready, {alt('t')});
    pc.at(ready + 10 * ms, [&] { on_after_one = pc.board.rts(0); });
    keys_at(ready + 20 * ms, {alt('t')});
    pc.at(ready + 30 * ms, [&] { wr5_after_two = pc.board.chip(0).wr(0, 5); });
    quit_at(ready + 40 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_TRUE(on_after_one);
    EXPECT_EQ(wr5_after_two, 0x68);
}

TEST(Closing, AltXWithRtsOnLeavesEverythingOff) {
    fresh();
    uint32_t vector_before = pc.vector(0x0D);
    keys_at(ready, {alt('t')});
    quit_at(ready + 10 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    const Z8530 &chip = pc.board.chip(0);
    EXPECT_FALSE(pc.board.rts(0));
    EXPECT_FALSE(pc.board.dtr(0));
    EXPECT_EQ(chip.wr(0, 1), 0x00);
    EXPECT_EQ(chip.wr(0, 5), 0x68) << "transmitter still enabled";
    EXPECT_EQ(pc.vector(0x0D), vector_before);
    EXPECT_EQ(pc.pic.mask(false), Pic::boot_mask_master);
    EXPECT_EQ(pc.pic.mask(true), Pic::boot_mask_slave);
    // DTR was raised between WR1 = 0 and the detach, then both dropped.
    auto trace = board_trace();
    std::vector<PortAccess> tail(trace.end() - 6, trace.end());
    EXPECT_EQ(tail, (std::vector<PortAccess>{wr(0x302, 1), wr(0x302, 0), wr(0x302, 5),
                                             wr(0x302, 0xEA), wr(0x302, 5), wr(0x302, 0x68)}));
    EXPECT_EQ(text(), "") << "the screen is cleared";
}

TEST(Opening, NoMemoryForTheQueueClosesTheLine) {
    fresh();
    pc.heap_limit = 100;
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(pc.exit_status, 1);
    EXPECT_EQ(pc.board.chip(0).wr(0, 1), 0x00);
    EXPECT_EQ(pc.pic.mask(false), Pic::boot_mask_master);
    EXPECT_NE(text().find("Not enough memory!"), std::string::npos);
}

} // namespace
