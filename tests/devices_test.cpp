// The PC's own ports: one decode for both builds, the refusal's list kept
// to it, and the small devices answering as their silicon does.
#include <gtest/gtest.h>

#include "devices/bus.h"
#include "devices/pic.h"
#include "devices/small.h"

using namespace emu;

namespace {

// At every base a board could be set to, the refusal names a device exactly
// when one of the eight ports decodes to the PC's own: the two cannot drift.
TEST(Bus, ABaseIsRefusedExactlyWhereItsPortsDecodeToThePcsDevices) {
    Pic pic;
    Board board;
    BoardConfig config;
    config.present = false;
    board.configure(config, &pic);
    int refused = 0;
    for (unsigned base = 0; base <= 0x3F8; ++base) {
        bool taken = false;
        for (unsigned p = base; p < base + 8; ++p)
            taken |= decode(board, (uint16_t)p) != Device::none;
        EXPECT_EQ(taken, !devices_under((uint16_t)base).empty()) << std::hex << base;
        refused += taken;
    }
    EXPECT_EQ(refused, 72) << "19h-21h, 39h-43h, 59h-64h, 69h-71h, 79h-80h, 99h-A1h, 3CDh-3DAh";
    config.present = true;
    config.base = 0x2E0;
    board.configure(config, &pic);
    EXPECT_EQ(decode(board, 0x2E7), Device::board);
    EXPECT_EQ(decode(board, 0x2E8), Device::none);
}

// The board wakes the PC for what its chips time: after every access its
// next event is the earlier of the two chips', whether the access started a
// character (earlier), let one finish (later) or changed nothing, on either
// chip. Nothing is cabled, so the chips' events are all there is.
TEST(Bus, TheBoardsNextEventFollowsItsChipsAfterEveryAccess) {
    Pic pic;
    Board board;
    BoardConfig config;
    for (Cable &c : config.cable)
        c = Cable::none;
    board.configure(config, &pic);
    // Channel A of each chip: 8N1 at x16 from the generator, transmitter on.
    const uint8_t setup[][2] = {{4, 0x44},  {3, 0xC1},  {5, 0x68}, {11, 0x50},
                                {12, 0x0A}, {13, 0x00}, {14, 0x03}};
    int64_t t = 1000;
    for (uint16_t ctrl : {0x302, 0x306})
        for (auto &w : setup) {
            board.write(ctrl, w[0], t += 1000);
            board.write(ctrl, w[1], t += 1000);
        }
    const int64_t ch = board.chip(0).char_time(0);
    ASSERT_GT(ch, 0);
    ASSERT_NE(ch, never);
    struct Access {
        uint16_t port;
        bool write;
        int64_t at;          // after the set-up
        size_t sent0, sent2; // characters out of each chip's channel A by then
    };
    const int64_t a = t + 1000;
    const Access steps[] = {
        {0x303, true, a, 0, 0},                      // chip 0 starts a character
        {0x302, false, a + ch / 2, 0, 0},            // a status read: nothing moves
        {0x307, true, a + ch / 2 + 1000, 0, 0},      // chip 1's ends later: chip 0's stays first
        {0x302, false, a + ch + 10, 1, 0},           // chip 0's has gone: chip 1's is next
        {0x303, true, a + ch + 2000, 1, 0},          // chip 0 again, later than chip 1's
        {0x306, false, a + 3 * ch / 2 + 2000, 1, 1}, // chip 1's has gone
        {0x302, false, a + 3 * ch, 2, 1},            // nothing left to time
    };
    for (const Access &s : steps) {
        if (s.write)
            board.write(s.port, 'x', s.at);
        else
            board.read(s.port, s.at);
        const int64_t chips = std::min(board.chip(0).next_event(), board.chip(2).next_event());
        EXPECT_EQ(board.next_event(), chips) << std::hex << s.port << std::dec << " at " << s.at;
        EXPECT_EQ(board.sent(0).size(), s.sent0) << s.at;
        EXPECT_EQ(board.sent(2).size(), s.sent2) << s.at;
    }
    EXPECT_EQ(board.next_event(), never);
}

// The keyboard controller's commands and the keyboard's replies, each a
// sequence of writes and the bytes 60h then gives, with the status between.
TEST(Bus, KeyboardControllerAnswersItsCommands) {
    struct Step {
        uint16_t port;
        uint8_t value;
    };
    const struct {
        const char *name;
        std::vector<Step> writes;
        std::vector<uint8_t> replies;
    } cases[] = {
        {"self-test", {{0x64, 0xAA}}, {0x55}},
        {"interface test", {{0x64, 0xAB}}, {0x00}},
        {"command byte as the BIOS left it", {{0x64, 0x20}}, {0x45}},
        {"command byte written, read back", {{0x64, 0x60}, {0x60, 0x47}, {0x64, 0x20}}, {0x47}},
        {"keyboard disabled", {{0x64, 0xAD}, {0x64, 0x20}}, {0x55}},
        {"output port: A20 off", {{0x64, 0xD1}, {0x60, 0xDD}, {0x64, 0xD0}}, {0xDD}},
        {"keyboard reset", {{0x60, 0xFF}}, {0xFA, 0xAA}},
        {"a keyboard command", {{0x60, 0xED}}, {0xFA}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        I8042 k;
        k.reset();
        EXPECT_EQ(k.read(0x64) & 0x01, 0) << "nothing waiting at start";
        for (Step s : c.writes)
            k.write(s.port, s.value);
        EXPECT_EQ(k.read(0x64) & 0x08, c.writes.back().port == 0x64 ? 0x08 : 0) << "command bit";
        for (uint8_t r : c.replies) {
            EXPECT_EQ(k.read(0x64) & 0x15, 0x15) << "output full, system flag, not inhibited";
            EXPECT_EQ(k.read(0x60), r);
        }
        EXPECT_EQ(k.read(0x64) & 0x01, 0);
        EXPECT_EQ(k.read(0x60), c.replies.back()) << "the last byte stays";
    }
}

// The clock in BCD, 24-hour, from 2000-01-01 00:00 (a Saturday) in virtual
// time; the status registers; its RAM.
TEST(Bus, CmosClockKeepsTheEmulatedTime) {
    Mc146818 c;
    c.reset(Mc146818::epoch(true));
    auto reg = [&c](uint8_t r, int64_t now) {
        c.write(0x70, (uint8_t)(0x80 | r), now); // NMI masked, as a careful program does
        return c.read(0x71, now);
    };
    const int64_t s = 1'000'000'000;
    const struct {
        uint8_t reg;
        int64_t at;
        uint8_t value;
    } cases[] = {
        {0x00, 59 * s, 0x59},
        {0x02, 3661 * s, 0x01},
        {0x04, 23 * 3600 * s, 0x23},
        {0x06, 0, 0x07},
        {0x07, 86400 * 31 * s, 0x01},
        {0x08, 86400 * 31 * s, 0x02},
        {0x09, 0, 0x00},
        {0x32, 0, 0x20},
        {0x0A, 0, 0x26},
        {0x0A, s - 1000, 0xA6},
        {0x0B, 0, 0x02},
        {0x0D, 0, 0x80},
    };
    for (auto &k : cases)
        EXPECT_EQ(reg(k.reg, k.at), k.value) << "register " << std::hex << (int)k.reg;
    EXPECT_EQ(c.read(0x70, 0), 0xFF) << "the index cannot be read back";
    c.write(0x70, 0x20, 0);
    c.write(0x71, 0x5A, 0);
    EXPECT_EQ(reg(0x20, 0), 0x5A);
    // The time written goes on from there; the other fields keep theirs.
    const struct {
        uint8_t reg, value;
        uint8_t check_reg, check_value; // 10 s after the write
    } writes[] = {
        {0x00, 0x30, 0x00, 0x40}, {0x02, 0x59, 0x04, 0x00}, {0x04, 0x23, 0x04, 0x23},
        {0x07, 0x29, 0x08, 0x01}, {0x08, 0x02, 0x07, 0x01}, {0x09, 0x99, 0x32, 0x20},
        {0x32, 0x19, 0x09, 0x00},
    };
    for (auto &w : writes) {
        SCOPED_TRACE(w.reg);
        c.reset(Mc146818::epoch(true)); // 2000-01-01 00:00:00
        c.write(0x70, w.reg, 0);
        c.write(0x71, w.value, 5 * s);
        EXPECT_EQ(reg(w.reg, 15 * s), w.reg == 0 ? 0x40 : w.value);
        EXPECT_EQ(reg(w.check_reg, 15 * s), w.check_value);
    }
}

} // namespace
