#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devices/board.h"
#include "devices/pic.h"
#include "devices/z8530.h"
#include "host/lines/lines.h"

namespace {

using emu::never;
using emu::rx_framing;
using emu::rx_overrun;
using emu::rx_parity;
using emu::Z8530;

struct Sent {
    int chan;
    uint8_t byte;
    int bits;
    int64_t when;
    bool operator==(const Sent &) const = default;
};

// ns for one character at 9600 bit/s, 8N1: 10 bits / 9600.
constexpr int64_t ct9600 = 1041667;

class Z8530Test : public ::testing::Test {
  protected:
    Z8530 z;
    std::vector<Sent> sent;
    int64_t t = 0;

    Z8530Test() { fresh(); }

    // A chip as at power-on, its pins off, with nothing sent yet.
    void fresh() {
        z = Z8530();
        sent.clear();
        t = 0;
        z.set_transmit_sink(
            [](void *ctx, int chan, uint8_t byte, int bits, int64_t when) {
                static_cast<Z8530Test *>(ctx)->sent.push_back({chan, byte, bits, when});
            },
            this);
    }

    // Writing n (1..15) to the control port points at register n (8..15 via point high).
    void w(int chan, int reg, uint8_t v) {
        if (reg) z.write_control(chan, uint8_t(reg), t);
        z.write_control(chan, v, t);
    }
    uint8_t r(int chan, int reg) {
        if (reg) z.write_control(chan, uint8_t(reg), t);
        return z.read_control(chan, t);
    }
    uint8_t rx_errors(int chan) { return r(chan, 1) & (rx_parity | rx_overrun | rx_framing); }

    // Async with both clocks from the generator on PCLK. Defaults: x16, tc 14 = 9600,
    // 8 bits, no parity, 1 stop, receiver and transmitter on, DTR and RTS on.
    void setup(int chan, uint16_t tc = 14, uint8_t wr4 = 0x44, uint8_t wr3 = 0xC1,
               uint8_t wr5 = 0xEA) {
        w(chan, 4, wr4);
        w(chan, 3, wr3);
        w(chan, 5, wr5);
        w(chan, 11, 0x50);
        w(chan, 12, uint8_t(tc));
        w(chan, 13, uint8_t(tc >> 8));
        w(chan, 14, 0x02);
        w(chan, 14, 0x03);
    }
};

TEST_F(Z8530Test, PointerIsSharedAndReturnsToZeroAfterOneAccess) {
    // Point from A, write from B: the pointer is the chip's, the register the channel's.
    w(0, 12, 0x12);
    z.write_control(0, 0x0C, t);
    z.write_control(1, 0x34, t);
    EXPECT_EQ(z.wr(0, 12), 0x12);
    EXPECT_EQ(z.wr(1, 12), 0x34);
    // Back at 0: a plain read is RR0 (TBE and underrun after reset), a write is WR0.
    EXPECT_EQ(z.read_control(0, t), 0x44);
    z.write_control(0, 0x0C, t);
    EXPECT_EQ(z.read_control(1, t), 0x34);
    EXPECT_EQ(z.read_control(1, t), 0x44);
    z.write_control(1, 0x0D, t);
    z.write_control(1, 0x56, t);
    EXPECT_EQ(z.wr(1, 13), 0x56);
    EXPECT_EQ(z.wr(1, 12), 0x34);

    // Data-port accesses leave the pointer where it is.
    z.write_control(0, 0x0C, t);
    z.read_data(1, t);
    z.write_data(1, 0x55, t);
    EXPECT_EQ(z.read_control(0, t), 0x12);

    // Point high with register 0 selects 8: WR8 is the transmit buffer (the
    // transmitter is off after reset, so the character waits and TBE stays clear).
    z.write_control(0, 0x08, t);
    z.write_control(0, 0x41, t);
    z.write_control(0, 0x0C, t); // taken as WR0 again
    EXPECT_EQ(z.read_control(0, t), 0x12);
    EXPECT_EQ(z.read_control(0, t) & 0x04, 0);
}

TEST_F(Z8530Test, Rr8IsTheReceiveData) {
    setup(1);
    z.receive(1, 'x', 0);
    z.receive(1, 'y', 0);
    EXPECT_EQ(r(1, 8), 'x');
    EXPECT_EQ(z.rx_waiting(1), 1);
    EXPECT_EQ(z.read_data(1, t), 'y');
}

TEST_F(Z8530Test, ReadRegistersAndNmosImages) {
    setup(0);
    setup(1);
    w(0, 2, 0xF1);
    w(0, 1, 0x10);
    w(1, 1, 0x10);
    w(0, 12, 0x9A);
    w(0, 13, 0x01);
    w(0, 15, 0x80);
    z.set_dcd(0, true);
    z.receive(0, 'a', rx_framing); // A: special condition pending
    z.receive(1, 'b', 0);          // B: character pending

    struct Case {
        int chan, reg;
        uint8_t v;
    } cases[] = {
        {0, 0, 0x4D},  // rx available, TBE, DCD, underrun
        {0, 1, 0x47},  // framing, residue 011, all sent
        {0, 2, 0xF1},  // A: the vector as written
        {1, 2, 0xFF},  // B: vector with 111 = A special condition
        {0, 3, 0x24},  // A rx and B rx pending
        {1, 3, 0x00},  // RR3 exists in channel A only
        {0, 10, 0x00}, //
        {0, 12, 0x9A}, // time constant read back
        {0, 13, 0x01}, //
        {0, 15, 0x80}, // WR15 read back
        {1, 15, 0xF8}, // channel B's WR15 is its own (reset value)
    };
    for (const Case &c : cases)
        EXPECT_EQ(r(c.chan, c.reg), c.v) << "RR" << c.reg << " " << c.chan;

    const int images[][2] = {{4, 0}, {5, 1}, {6, 2}, {7, 3}, {9, 13}, {11, 15}, {14, 10}};
    for (int chan = 0; chan < 2; ++chan)
        for (const auto &im : images)
            EXPECT_EQ(r(chan, im[0]), r(chan, im[1])) << "RR" << im[0] << " chan " << chan;
    EXPECT_EQ(z.rx_waiting(0), 1) << "reading status registers must not pop the FIFO";
}

TEST_F(Z8530Test, HardwareResetFromWr9OrPowerOn) {
    for (bool via_wr9 : {true, false}) {
        SCOPED_TRACE(via_wr9 ? "WR9 = 0xC0" : "hardware_reset()");
        for (int chan = 0; chan < 2; ++chan) {
            setup(chan);
            w(chan, 1, 0x17);
            z.receive(chan, 'r', rx_framing);
            z.receive(chan, 'r', rx_parity); // parity off: not flagged
            z.write_data(chan, 's', t);      // shifting
            z.write_data(chan, 'w', t);      // waiting
        }
        w(0, 9, 0x08);
        ASSERT_TRUE(z.int_active());
        t += ct9600 / 2; // part-way through the first character
        if (via_wr9)
            w(1, 9, 0xC0);
        else
            z.hardware_reset();

        EXPECT_EQ(z.wr(0, 9) & 0x08, 0);
        EXPECT_FALSE(z.int_active());
        EXPECT_EQ(z.next_event(), never);
        for (int chan = 0; chan < 2; ++chan) {
            SCOPED_TRACE(chan);
            EXPECT_EQ(z.wr(chan, 1), 0x04); // enables off, parity-is-special kept
            EXPECT_EQ(z.wr(chan, 3), 0xC0);
            EXPECT_EQ(z.wr(chan, 5), 0x60);
            EXPECT_EQ(z.wr(chan, 11), 0x08);
            EXPECT_EQ(z.wr(chan, 14), 0x20); // generator stopped, its source off
            EXPECT_EQ(z.wr(chan, 15), 0xF8);
            EXPECT_EQ(z.wr(chan, 12), 14);
            EXPECT_EQ(z.rx_waiting(chan), 0);
            EXPECT_EQ(r(chan, 0), 0x44);
            EXPECT_EQ(r(chan, 1), 0x07);
            EXPECT_FALSE(z.dtr(chan));
            EXPECT_FALSE(z.rts(chan));
            EXPECT_EQ(z.bit_rate(chan), 0u);
        }
        // Neither the abandoned nor the waiting character ever goes out, even
        // once the channels are programmed again.
        setup(0);
        setup(1);
        z.advance(t + 10 * ct9600);
        EXPECT_TRUE(sent.empty());
        z.hardware_reset();
    }
}

TEST_F(Z8530Test, ChannelResetLeavesTheOtherChannelMieAndGenerator) {
    const struct {
        uint8_t cmd;
        int chan;
    } cases[] = {{0x80, 0}, {0x40, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chan);
        z.hardware_reset();
        sent.clear();
        for (int chan = 0; chan < 2; ++chan) {
            setup(chan);
            w(chan, 1, 0x10);
            z.receive(chan, 'r', 0);
            z.write_data(chan, 's', t);
            z.write_data(chan, 'w', t);
        }
        w(0, 9, 0x08);
        w(0, 9, uint8_t(c.cmd | 0x08));
        const int other = 1 - c.chan;

        EXPECT_EQ(z.rx_waiting(c.chan), 0);
        EXPECT_EQ(z.wr(c.chan, 5), 0x60);
        EXPECT_FALSE(z.dtr(c.chan));
        EXPECT_EQ(r(c.chan, 0) & 0x04, 0x04);
        EXPECT_EQ(z.bit_rate(c.chan), 9600u) << "the generator keeps running";
        EXPECT_EQ(z.rx_waiting(other), 1);
        EXPECT_EQ(z.wr(other, 5), 0xEA);
        EXPECT_TRUE(z.int_active()) << "MIE and the other channel's pending bit survive";
        z.advance(t + 10 * ct9600);
        EXPECT_EQ(sent, (std::vector<Sent>{{other, 's', 8, ct9600}, {other, 'w', 8, 2 * ct9600}}));
    }
}

// The manual's table of register values after a reset, register by register:
// both channels are first busy (characters in both directions, errors
// latched, interrupts pending, pins on, the line at space) with every register
// at a value the reset changes or must keep.
TEST_F(Z8530Test, RegisterValuesAfterEachReset) {
    const struct {
        int reg;
        uint8_t written, hardware, channel; // the reset channel's value after each reset
    } wrs[] = {
        {1, 0xFF, 0x24, 0x24},  // Wait/DMA on receive and parity-is-special kept
        {2, 0xA5, 0xA5, 0xA5},  // the chip's vector: kept
        {3, 0xFF, 0xFE, 0xFE},  // receiver off
        {4, 0xBB, 0xBF, 0xBF},  // bit 2 set: one and a half stop bits become two
        {5, 0xFF, 0x61, 0x61},  // character size and Tx CRC enable kept
        {6, 0x5A, 0x5A, 0x5A},  //
        {7, 0x7E, 0x7E, 0x7E},  //
        {9, 0x3F, 0xC3, 0x1F},  // a channel reset keeps MIE, status high, NV and VIS
        {10, 0xFF, 0x00, 0x60}, //
        {11, 0x56, 0x08, 0x56}, // a channel reset keeps the clocks
        {12, 0x12, 0x12, 0x12}, //
        {13, 0x34, 0x34, 0x34}, //
        {14, 0xDF, 0xE0, 0xE3}, // ... and the generator's source and enable
        {15, 0x07, 0xF8, 0xF8}, //
    };
    const uint8_t last_command = 0xC0; // WR0 as each channel last had it: no pointer, no command
    const struct {
        const char *name;
        uint8_t cmd;
        int via;       // the channel whose port takes the WR9 write
        bool reset[2]; // the channels it resets
    } resets[] = {
        {"hardware reset, WR9 = C0h", 0xC0, 0, {true, true}},
        {"channel reset A, WR9 = 80h", 0x80, 0, {true, false}},
        {"channel reset B, WR9 = 40h", 0x40, 1, {false, true}},
    };
    for (const auto &rs : resets) {
        SCOPED_TRACE(rs.name);
        fresh();
        for (int chan = 0; chan < 2; ++chan) {
            setup(chan, 14, 0x47); // even parity
            z.set_cts(chan, true);
            z.set_dcd(chan, true);
            z.receive(chan, 'p', rx_parity);
            for (int i = 0; i < 3; ++i)
                z.receive(chan, 'r', 0); // the last one overruns
            z.write_data(chan, 's', t);
            z.write_data(chan, 'w', t);
            z.set_rxd_space(chan, true);
            for (const auto &row : wrs)
                w(chan, row.reg, row.written);
        }
        const uint8_t rr3 = r(0, 3);
        ASSERT_NE(rr3 & 0x38, 0) << "A pending";
        ASSERT_NE(rr3 & 0x07, 0) << "B pending";
        ASSERT_TRUE(z.int_active());
        for (int chan = 0; chan < 2; ++chan)
            z.write_control(chan, last_command, t);

        w(rs.via, 9, rs.cmd);

        const bool hardware = rs.reset[0] && rs.reset[1];
        for (int chan = 0; chan < 2; ++chan) {
            SCOPED_TRACE(chan ? "channel B" : "channel A");
            const bool reset = rs.reset[chan];
            uint8_t wr0 = reset ? 0x00 : chan == rs.via ? 0x09 : last_command;
            EXPECT_EQ(z.wr(chan, 0), wr0);
            for (const auto &row : wrs) {
                // WR2 and WR9 are the chip's: any reset gives them their table values.
                bool shared = row.reg == 2 || row.reg == 9;
                uint8_t want = hardware          ? row.hardware
                               : reset || shared ? row.channel
                                                 : row.written;
                EXPECT_EQ(z.wr(chan, row.reg), want) << "WR" << row.reg;
            }
            if (!reset) {
                EXPECT_EQ(z.rx_waiting(chan), 3) << "the other channel keeps its characters";
                continue;
            }
            EXPECT_EQ(z.rx_waiting(chan), 0);
            EXPECT_FALSE(z.dtr(chan));
            EXPECT_FALSE(z.rts(chan));
            EXPECT_EQ(r(chan, 0), 0x6C) << "RR0: underrun, TBE; CTS and DCD as the pins are";
            EXPECT_EQ(r(chan, 1), 0x07) << "RR1";
            EXPECT_EQ(r(chan, 10) & 0xBF, 0x00) << "RR10";
            EXPECT_EQ(r(chan, 12), 0x12) << "RR12";
            EXPECT_EQ(r(chan, 13), 0x34) << "RR13";
            EXPECT_EQ(r(chan, 15), 0xF8) << "RR15";
        }
        // RR3: the reset channels' pending bits are gone, the other's stay.
        uint8_t kept = uint8_t((rs.reset[0] ? 0 : 0x38) | (rs.reset[1] ? 0 : 0x07));
        EXPECT_EQ(r(0, 3), rr3 & kept) << "RR3";
        EXPECT_EQ(z.int_active(), !hardware) << "MIE goes with a hardware reset only";
    }
}

// RR15 (and its image RR11) has no bits 2 and 0 on the NMOS part.
TEST_F(Z8530Test, Rr15ReadsWr15WithoutBits2And0) {
    const uint8_t cases[][2] = {{0xFF, 0xFA}, {0x05, 0x00}, {0x82, 0x82}};
    for (int chan = 0; chan < 2; ++chan)
        for (const auto &c : cases) {
            w(chan, 15, c[0]);
            EXPECT_EQ(r(chan, 15), c[1]) << "chan " << chan << " WR15 " << int(c[0]);
            EXPECT_EQ(r(chan, 11), c[1]) << "chan " << chan << " WR15 " << int(c[0]);
            EXPECT_EQ(z.wr(chan, 15), c[0]) << "the register itself holds what was written";
        }
}

// A channel reset keeps the clocks and the time constant, so rewriting only
// the framing and enables is enough to send again; after a hardware reset
// the clocks must be programmed too.
TEST_F(Z8530Test, AfterAChannelResetFramingAndEnablesAreEnoughToSend) {
    const struct {
        uint8_t cmd;
        int chan;
        bool sends;
    } cases[] = {{0x80, 0, true}, {0x40, 1, true}, {0xC0, 0, false}, {0xC0, 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "WR9 " << int(c.cmd) << " chan " << c.chan);
        fresh();
        setup(c.chan);
        w(c.chan, 9, c.cmd);
        w(c.chan, 3, 0xC1);
        w(c.chan, 4, 0x44);
        w(c.chan, 5, 0xEA);
        z.write_data(c.chan, 'x', t);
        z.advance(t + 2 * ct9600);
        if (c.sends) {
            EXPECT_EQ(sent, (std::vector<Sent>{{c.chan, 'x', 8, ct9600}}));
            EXPECT_EQ(r(c.chan, 0) & 0x04, 0x04);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(r(c.chan, 0), 0x40) << "the character waits: no clock";
        }
    }
}

// Breaks are the receiver's to see: a reset turns it off and with it RR0
// bit 7, and enabling it on a line still at space finds the break again.
TEST_F(Z8530Test, BreakFollowsTheReceiverAcrossAReset) {
    setup(1);
    z.set_rxd_space(1, true);
    ASSERT_EQ(r(1, 0) & 0x81, 0x81);
    z.read_data(1, t);
    w(1, 9, 0x40);
    EXPECT_EQ(r(1, 0) & 0x81, 0x00) << "the receiver is off";
    z.set_rxd_space(1, false);
    z.set_rxd_space(1, true);
    EXPECT_EQ(r(1, 0) & 0x81, 0x00) << "still off: no break, no character";
    w(1, 3, 0xC1);
    EXPECT_EQ(r(1, 0) & 0x81, 0x81) << "enabled at space: a break";
    EXPECT_EQ(rx_errors(1), rx_framing);
    EXPECT_EQ(z.read_data(1, t), 0x00);
    EXPECT_EQ(z.rx_waiting(1), 0) << "one null character";
}

TEST_F(Z8530Test, InterruptPendingBitsVectorAndMie) {
    const struct {
        const char *name;
        int a_err, b_err; // -1 nothing received, else the line errors
        uint8_t rr3, rr2b;
    } cases[] = {
        {"none", -1, -1, 0x00, 0xF7},
        {"B rx", -1, 0, 0x04, 0xF5},
        {"B special", -1, rx_framing, 0x04, 0xF7},
        {"A rx", 0, -1, 0x20, 0xFD},
        {"A special", rx_framing, -1, 0x20, 0xFF},
        {"A rx over B special", 0, rx_framing, 0x24, 0xFD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        z.hardware_reset();
        setup(0);
        setup(1);
        w(0, 2, 0xF1);
        w(0, 1, 0x10);
        w(1, 1, 0x10);
        if (c.a_err >= 0) z.receive(0, 'a', uint8_t(c.a_err));
        if (c.b_err >= 0) z.receive(1, 'b', uint8_t(c.b_err));
        // Pending bits can be polled with MIE off; only the output is gated.
        EXPECT_EQ(r(0, 3), c.rr3);
        EXPECT_EQ(r(1, 3), 0);
        EXPECT_EQ(r(1, 2), c.rr2b);
        EXPECT_EQ(r(0, 2), 0xF1);
        EXPECT_FALSE(z.int_active());
        w(1, 9, 0x08);
        EXPECT_EQ(z.int_active(), c.rr3 != 0);
    }
}

TEST_F(Z8530Test, FifoHoldsThreeAndTheFourthOverrunsTheNewest) {
    setup(0);
    for (uint8_t b : {1, 2, 3})
        z.receive(0, b, 0);
    EXPECT_EQ(z.rx_waiting(0), 3);
    z.receive(0, 4, 0);
    EXPECT_EQ(z.rx_waiting(0), 3);
    const struct { uint8_t data, errors_before; } reads[] = {{1, 0}, {2, 0}, {4, rx_overrun}};
    for (const auto &rd : reads) {
        EXPECT_EQ(rx_errors(0), rd.errors_before) << int(rd.data);
        EXPECT_EQ(z.read_data(0, t), rd.data);
    }
    EXPECT_EQ(r(0, 0) & 0x01, 0);
    EXPECT_EQ(rx_errors(0), rx_overrun) << "overrun latches past its character";
    z.write_control(0, 0x30, t);
    EXPECT_EQ(rx_errors(0), 0);
}

// The host's counts of what the line did: each fault once, on its own
// channel, kept through error resets and chip resets, none while the
// receiver is off.
TEST_F(Z8530Test, LineCountsFollowTheLineNotTheProgram) {
    enum Step { rx, rx_parity_bad, rx_framing_bad, read, brk, mark, receiver_off };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        emu::LineCounts want;
    };
    const Case cases[] = {
        {"three fit, the fourth and fifth overrun", {rx, rx, rx, rx, rx}, {2, 0, 0, 0}},
        {"a read between makes room", {rx, rx, rx, read, rx}, {0, 0, 0, 0}},
        {"parity errors", {rx_parity_bad, read, rx_parity_bad}, {0, 2, 0, 0}},
        {"framing errors", {rx_framing_bad, rx, rx_framing_bad}, {0, 0, 2, 0}},
        {"a break is one break, not a framing error", {brk, mark, read, brk}, {0, 0, 0, 2}},
        {"an overrun with a bad character", {rx, rx, rx, rx_parity_bad}, {1, 1, 0, 0}},
        {"nothing while the receiver is off", {receiver_off, rx, rx, rx, rx, brk}, {}},
    };
    for (const Case &c : cases) {
        fresh();
        setup(0, 14, 0x47); // even parity
        for (Step st : c.steps) {
            switch (st) {
            case rx: z.receive(0, 'r', 0); break;
            case rx_parity_bad: z.receive(0, 'p', rx_parity); break;
            case rx_framing_bad: z.receive(0, 'f', rx_framing); break;
            case read: z.read_data(0, t); break;
            case brk: z.set_rxd_space(0, true); break;
            case mark: z.set_rxd_space(0, false); break;
            case receiver_off: w(0, 3, 0xC0); break;
            }
        }
        const emu::LineCounts &n = z.line_counts(0);
        EXPECT_EQ(n.overrun, c.want.overrun) << c.name;
        EXPECT_EQ(n.parity, c.want.parity) << c.name;
        EXPECT_EQ(n.framing, c.want.framing) << c.name;
        EXPECT_EQ(n.breaks, c.want.breaks) << c.name;
        EXPECT_EQ(z.line_counts(1).overrun + z.line_counts(1).parity, 0u) << c.name;
    }
    // The program's resets clear RR1, not the host's account.
    fresh();
    setup(1);
    for (int i = 0; i < 4; ++i)
        z.receive(1, 'r', rx_framing);
    z.write_control(1, 0x30, t); // error reset
    w(1, 9, 0x40);               // channel B reset
    w(1, 9, 0xC0);               // hardware reset
    EXPECT_EQ(z.line_counts(1).overrun, 1u);
    EXPECT_EQ(z.line_counts(1).framing, 4u);
    EXPECT_EQ(z.line_counts(0).framing, 0u);
}

TEST_F(Z8530Test, Rr1DescribesTheExitCharacterAndLatchesParity) {
    setup(0, 14, 0x45); // odd parity
    z.receive(0, 'a', 0);
    z.receive(0, 'b', rx_parity);
    z.receive(0, 'c', rx_framing);
    const struct {
        uint8_t errors, data;
    } steps[] = {
        {0, 'a'},                      // b's parity error is not shown before b is at the exit
        {rx_parity, 'b'},              //
        {rx_parity | rx_framing, 'c'}, // parity latched, framing belongs to c
        {rx_parity, 0},                // framing left with c; parity still latched
    };
    for (const auto &s : steps) {
        EXPECT_EQ(rx_errors(0), s.errors) << char(s.data);
        if (s.data) {
            EXPECT_EQ(z.read_data(0, t), s.data);
        }
    }
    z.write_control(0, 0x30, t);
    EXPECT_EQ(rx_errors(0), 0);
    // Framing never latches, also when its character arrives in an empty FIFO.
    z.receive(0, 'e', rx_framing);
    EXPECT_EQ(rx_errors(0), rx_framing);
    z.read_data(0, t);
    EXPECT_EQ(rx_errors(0), 0);

    // Without parity enabled the receiver does not check it.
    w(0, 4, 0x44);
    z.receive(0, 'd', rx_parity);
    EXPECT_EQ(rx_errors(0), 0);
}

TEST_F(Z8530Test, CharacterSizes) {
    // Below eight bits the received byte keeps the line's next bits above the
    // character: the parity bit when parity is on, then 1s (stop bits, idle).
    const struct {
        const char *name;
        uint8_t size, wr4; // WR3/WR5 size code; WR4 parity
        uint8_t sent, read;
    } rx[] = {
        {"A at 8N1", 3, 0x44, 'A', 0x41},   {"A at 7N1", 1, 0x44, 'A', 0xC1},
        {"A at 6N1", 2, 0x44, 'A', 0xC1},   {"01 at 5N1", 0, 0x44, 0x01, 0xE1},
        {"C at 7E1", 1, 0x47, 'C', 0xC3},   {"A at 7E1", 1, 0x47, 'A', 0x41},
        {"A at 7O1", 1, 0x45, 'A', 0xC1},   {"01 at 5O1", 0, 0x45, 0x01, 0xC1},
        {"03 at 6E2", 2, 0x4F, 0x03, 0x83}, {"FF at 8E1", 3, 0x47, 0xFF, 0xFF},
    };
    for (const auto &c : rx) {
        SCOPED_TRACE(c.name);
        setup(0, 14, c.wr4, uint8_t(c.size << 6 | 0x01), uint8_t(0x88 | c.size << 5));
        z.receive(0, c.sent, 0);
        EXPECT_EQ(rx_errors(0), 0);
        EXPECT_EQ(z.read_data(0, t), c.read);
    }

    // Transmit: the low bits of the size go out; "5 or fewer" reads the
    // count from the byte: 000DDDDD five, 1000DDDD four ... 1111000D one.
    const struct {
        uint8_t size, written, byte;
        int bits;
    } tx[] = {
        {3, 0xFF, 0xFF, 8}, {1, 0xFF, 0x7F, 7}, {2, 0xFF, 0x3F, 6},
        {0, 0x15, 0x15, 5}, {0, 0x8A, 0x0A, 4}, {0, 0xC5, 0x05, 3},
        {0, 0xE2, 0x02, 2}, {0, 0xF1, 0x01, 1}, {0, 0xFF, 0x01, 1}, // four leading 1s at most
    };
    for (const auto &c : tx) {
        SCOPED_TRACE(testing::Message() << "size " << int(c.size) << " byte " << int(c.written));
        sent.clear();
        setup(0, 14, 0x44, uint8_t(c.size << 6 | 0x01), uint8_t(0x88 | c.size << 5));
        z.write_data(0, c.written, t);
        const int64_t done = z.next_event();
        // A character of fewer bits is shorter on the line: start, data, stop.
        EXPECT_NEAR(double(done - t), (2 + c.bits) * 1e9 / 9600, 1.0);
        t = done;
        z.advance(t);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].byte, c.byte);
        EXPECT_EQ(sent[0].bits, c.bits);
    }
}

// Each case a fresh chip in one receive mode, then steps: a character
// arriving (with line errors), a data read (the byte it must give), Error
// Reset, or "enable interrupt on next Rx character"; after each step channel
// A's receive pending bit must read as given.
TEST_F(Z8530Test, ReceiveInterruptModes) {
    enum Op { arrive, read, error_reset, next_rx };
    struct Step {
        Op op;
        uint8_t byte, errors;
        bool ip;
    };
    const struct {
        const char *name;
        uint8_t wr1;
        std::vector<Step> steps;
    } cases[] = {
        {"00: never, not even a special condition",
         0x00,
         {{arrive, 'a', rx_framing, false}, {read, 'a', 0, false}}},
        {"10: while a character waits; a special one does not lock",
         0x10,
         {{arrive, 'a', 0, true},
          {arrive, 'b', rx_framing, true},
          {read, 'a', 0, true},
          {read, 'b', 0, false},
          {arrive, 'c', rx_framing, true},
          {arrive, 'd', 0, true},
          {read, 'c', 0, true},
          {read, 'd', 0, false}}},
        {"01: the first character, again only after enable on next Rx character",
         0x08,
         {{arrive, 'a', 0, true},
          {read, 'a', 0, false},
          {arrive, 'b', 0, false},
          {read, 'b', 0, false},
          {next_rx, 0, 0, false},
          {arrive, 'c', 0, true},
          {read, 'c', 0, false}}},
        {"01: a special condition locks the FIFO until Error Reset",
         0x08,
         {{arrive, 'a', rx_framing, true},
          {read, 'a', 0, true},
          {arrive, 'b', 0, true},
          {read, 'a', 0, true}, // the same character again, b not available
          {error_reset, 0, 0, false},
          {read, 'b', 0, false}}},
        {"01: a special condition past the first character interrupts too",
         0x08,
         {{arrive, 'a', 0, true},
          {read, 'a', 0, false},
          {arrive, 'b', rx_framing, true},
          {arrive, 'c', 0, true},
          {read, 'b', 0, true},
          {error_reset, 0, 0, false},
          {read, 'c', 0, false}}},
        {"11: special conditions only, and they lock",
         0x18,
         {{arrive, 'a', 0, false},
          {read, 'a', 0, false},
          {arrive, 'b', rx_framing, true},
          {arrive, 'c', 0, true},
          {read, 'b', 0, true},
          {read, 'b', 0, true},
          {error_reset, 0, 0, false},
          {read, 'c', 0, false}}},
        {"11: a parity error is special only with WR1 bit 2",
         0x18,
         {{arrive, 'a', rx_parity, false},
          {read, 'a', 0, false},
          {error_reset, 0, 0, false},
          {arrive, 'b', 0, false},
          {read, 'b', 0, false}}},
        {"11 with parity special: locks on it",
         0x1C,
         {{arrive, 'a', rx_parity, true},
          {arrive, 'b', 0, true},
          {read, 'a', 0, true},
          {read, 'a', 0, true},
          {error_reset, 0, 0, false},
          {read, 'b', 0, false}}},
        {"11: an overrun locks once its character reaches the exit",
         0x18,
         {{arrive, '1', 0, false},
          {arrive, '2', 0, false},
          {arrive, '3', 0, false},
          {arrive, '4', 0, false}, // takes 3's place
          {read, '1', 0, false},
          {read, '2', 0, true},
          {read, '4', 0, true},
          {read, '4', 0, true},
          {error_reset, 0, 0, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        setup(0, 14, 0x45); // odd parity
        w(0, 1, c.wr1);
        int n = 0;
        for (const Step &st : c.steps) {
            SCOPED_TRACE(testing::Message() << "step " << n++);
            switch (st.op) {
            case arrive: z.receive(0, st.byte, st.errors); break;
            case read: EXPECT_EQ(z.read_data(0, t), st.byte); break;
            case error_reset: z.write_control(0, 0x30, t); break;
            case next_rx: z.write_control(0, 0x20, t); break;
            }
            EXPECT_EQ((r(0, 3) & 0x20) != 0, st.ip);
        }
    }
}

// The transmit pending bit sets when the buffer empties, but only once it
// has been written since reset or since Reset Tx IP; a write clears it.
TEST_F(Z8530Test, TransmitInterruptPending) {
    enum Op { none, write, reset_tx_ip, finish };
    const struct {
        Op op;
        bool ip;
        const char *what;
    } steps[] = {
        {none, false, "never written since reset"},
        {write, true, "taken by the idle shifter: the buffer is empty again"},
        {write, false, "the write clears it; the character waits behind the first"},
        {finish, true, "the first went, the second moved to the shifter"},
        {reset_tx_ip, false, "Reset Tx IP"},
        {finish, false, "emptied no buffer since"},
        {write, true, "written again: armed, and empty at once"},
    };
    setup(0);
    w(0, 1, 0x02);
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        if (st.op == write) z.write_data(0, 'x', t);
        if (st.op == reset_tx_ip) z.write_control(0, 0x28, t);
        if (st.op == finish) z.advance(t = z.next_event());
        EXPECT_EQ((r(0, 3) & 0x10) != 0, st.ip);
        EXPECT_FALSE(z.int_active()) << "MIE off";
    }
    w(0, 9, 0x08);
    EXPECT_TRUE(z.int_active());
    w(0, 1, 0x00);
    EXPECT_EQ(r(0, 3), 0) << "disabling the source clears its pending bit";
}

// External/status: a WR15 bit puts a latch between the status and RR0; any
// enabled change closes them all, with the values of that moment, until
// Reset External/Status Interrupts. Pending only with WR1 bit 0.
TEST_F(Z8530Test, ExternalStatusLatches) {
    enum Op { cts_on, cts_off, dcd_on, reset_ext };
    struct Step {
        Op op;
        uint8_t rr0; // bits 5 (CTS) and 3 (DCD)
        bool ip;
    };
    const struct {
        const char *name;
        int wr15; // -1: as reset left it (0xF8)
        uint8_t wr1;
        std::vector<Step> steps;
    } cases[] = {
        {"CTS latched, DCD live",
         0x20,
         0x01,
         {{cts_on, 0x20, true},
          {dcd_on, 0x28, true},
          {cts_off, 0x28, true}, // unseen while closed
          {reset_ext, 0x08, false},
          {cts_on, 0x28, true}}},
        {"all latches close together; no pending bit with WR1 bit 0 off",
         0x28,
         0x00,
         {{cts_on, 0x20, false}, {dcd_on, 0x20, false}, {reset_ext, 0x28, false}}},
        {"present after reset, before WR15 is written",
         -1,
         0x01,
         {{dcd_on, 0x08, true}, {cts_on, 0x08, true}, {reset_ext, 0x28, false}}},
        {"no WR15 bits: live, never pending",
         0x00,
         0x01,
         {{cts_on, 0x20, false}, {dcd_on, 0x28, false}, {cts_off, 0x08, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        setup(1);
        if (c.wr15 >= 0) w(1, 15, uint8_t(c.wr15));
        w(1, 1, c.wr1);
        int n = 0;
        for (const Step &st : c.steps) {
            SCOPED_TRACE(testing::Message() << "step " << n++);
            switch (st.op) {
            case cts_on: z.set_cts(1, true); break;
            case cts_off: z.set_cts(1, false); break;
            case dcd_on: z.set_dcd(1, true); break;
            case reset_ext: z.write_control(1, 0x10, t); break;
            }
            EXPECT_EQ(r(1, 0) & 0x28, st.rr0);
            EXPECT_EQ(r(0, 3), st.ip ? 0x01 : 0x00);
        }
    }

    // Zero count (WR15 bit 1): the generator reaching zero, every tc + 2
    // PCLK periods, closes the latches with RR0 bit 1 set.
    fresh();
    setup(0); // tc 14: every 16 PCLK, 3255 ns
    w(0, 15, 0x02);
    w(0, 1, 0x01);
    z.write_control(0, 0x10, t);
    EXPECT_EQ(r(0, 3), 0x00);
    z.advance(t += 3300);
    EXPECT_EQ(r(0, 3), 0x08);
    EXPECT_EQ(r(0, 0) & 0x02, 0x02);
    z.write_control(0, 0x10, t);
    EXPECT_EQ(r(0, 3), 0x00);
    EXPECT_EQ(z.next_event(), 2 * 3255) << "the next zero count";
}

// RR3 shows all six pending bits; channel B's RR2 the vector modified by the
// highest, status low in bits 3-1, status high in bits 6-4 (bit 4 the code's
// high bit, bit 6 its low bit); the output follows any pending bit with MIE.
TEST_F(Z8530Test, PendingBitsVectorAndOutput) {
    enum Source { a_rx, a_special, a_tx, a_ext, b_rx, b_special, b_tx, b_ext };
    const struct {
        const char *name;
        std::vector<Source> pending;
        uint8_t rr3, low, high; // RR2 B for vector 0, status low and high
    } cases[] = {
        {"nothing", {}, 0x00, 0x06, 0x60},
        {"B Tx", {b_tx}, 0x02, 0x00, 0x00},
        {"B Ext", {b_ext}, 0x01, 0x02, 0x40},
        {"B Rx", {b_rx}, 0x04, 0x04, 0x20},
        {"B special", {b_special}, 0x04, 0x06, 0x60},
        {"A Tx", {a_tx}, 0x10, 0x08, 0x10},
        {"A Ext", {a_ext}, 0x08, 0x0A, 0x50},
        {"A Rx", {a_rx}, 0x20, 0x0C, 0x30},
        {"A special", {a_special}, 0x20, 0x0E, 0x70},
        {"all six: A Rx first", {a_rx, a_tx, a_ext, b_rx, b_tx, b_ext}, 0x3F, 0x0C, 0x30},
        {"A Tx over A Ext and B", {a_tx, a_ext, b_rx}, 0x1C, 0x08, 0x10},
        {"B Rx over B Tx and B Ext", {b_tx, b_rx, b_ext}, 0x07, 0x04, 0x20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (int chan = 0; chan < 2; ++chan) {
            setup(chan);
            w(chan, 15, 0x20);
        }
        for (Source src : c.pending) {
            int chan = src >= b_rx ? 1 : 0;
            switch (src) {
            case a_rx:
            case b_rx:
            case a_special:
            case b_special:
                w(chan, 1, uint8_t(z.wr(chan, 1) | 0x10));
                z.receive(chan, 'r', src == a_special || src == b_special ? rx_framing : 0);
                break;
            case a_tx:
            case b_tx:
                w(chan, 1, uint8_t(z.wr(chan, 1) | 0x02));
                z.write_data(chan, 't', t);
                break;
            case a_ext:
            case b_ext:
                w(chan, 1, uint8_t(z.wr(chan, 1) | 0x01));
                z.set_cts(chan, true);
                break;
            }
        }
        EXPECT_EQ(r(0, 3), c.rr3);
        EXPECT_EQ(r(1, 3), 0x00) << "RR3 is channel A's";
        EXPECT_EQ(r(1, 2), c.low);
        EXPECT_EQ(r(0, 2), 0x00) << "channel A reads the vector as written";
        EXPECT_FALSE(z.int_active()) << "MIE off";
        w(0, 9, 0x18); // MIE, status high
        EXPECT_EQ(r(1, 2), c.high);
        EXPECT_EQ(z.int_active(), c.rr3 != 0);
        // Bits outside the code stay as written, VIS off or on.
        w(0, 2, 0xFF);
        EXPECT_EQ(r(1, 2), uint8_t(0x8F | c.high));
        w(0, 9, 0x09);
        EXPECT_EQ(r(1, 2), uint8_t(0xF1 | c.low));
        EXPECT_EQ(r(0, 2), 0xFF);
    }
}

// WR3 bit 5: the transmitter sends only while CTS is on, the receiver takes
// characters only while DCD is on.
TEST_F(Z8530Test, AutoEnables) {
    for (bool autos : {false, true}) {
        SCOPED_TRACE(autos ? "auto enables" : "without");
        fresh();
        setup(0, 14, 0x44, autos ? 0xE1 : 0xC1);
        z.write_data(0, 'x', t);
        z.receive(0, 'r', 0);
        z.advance(t += 3 * ct9600);
        EXPECT_EQ(sent.size(), autos ? 0u : 1u);
        EXPECT_EQ(r(0, 0) & 0x04, autos ? 0 : 0x04) << "the character waits for CTS";
        EXPECT_EQ(z.rx_waiting(0), autos ? 0 : 1);
        const int64_t on = t;
        z.set_cts(0, true);
        z.set_dcd(0, true);
        z.receive(0, 's', 0);
        z.advance(t += 3 * ct9600);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].when, autos ? on + ct9600 : ct9600);
        EXPECT_EQ(z.read_data(0, t), autos ? 's' : 'r');
    }
}

// WR14 bit 4, local loopback: the receiver takes the channel's own
// transmitter, RxD is ignored. Bit 3, auto echo: RxD goes straight out on
// TxD and the transmitter is cut off from the pin.
TEST_F(Z8530Test, LocalLoopbackAndAutoEcho) {
    setup(0);
    w(0, 14, 0x13);
    z.receive(0, 'r', 0);
    EXPECT_EQ(z.rx_waiting(0), 0) << "RxD ignored";
    z.write_data(0, 'l', t);
    z.advance(t += ct9600);
    ASSERT_EQ(z.rx_waiting(0), 1);
    EXPECT_EQ(z.read_data(0, t), 'l');
    EXPECT_EQ(rx_errors(0), 0);

    sent.clear();
    w(0, 14, 0x0B);
    z.receive(0, 'e', 0);
    EXPECT_EQ(sent, (std::vector<Sent>{{0, 'e', 8, t}})) << "echoed as it arrives";
    EXPECT_EQ(z.read_data(0, t), 'e') << "and received";
    z.write_data(0, 'x', t);
    z.advance(t += 2 * ct9600);
    EXPECT_EQ(sent.size(), 1u) << "the transmitter's own output never reaches TxD";
    EXPECT_EQ(r(0, 1) & 0x01, 0x01) << "though it was sent";
}

// WR5 bit 4: TxD at space until the bit clears. The far end's receiver sees
// RR0 bit 7 while the line is at space, a break/abort change at each edge,
// and one null character with a framing error.
TEST_F(Z8530Test, SendBreakAndItsReception) {
    setup(0);
    setup(1);
    w(1, 15, 0x80);
    w(1, 1, 0x11);
    w(0, 5, 0xFA);
    ASSERT_TRUE(z.txd_space(0));
    z.set_rxd_space(1, z.txd_space(0)); // a cable from A's TxD to B's RxD
    EXPECT_EQ(r(1, 0) & 0x81, 0x81);
    EXPECT_EQ(r(0, 3), 0x05) << "B receive (special) and B external/status";
    EXPECT_EQ(r(1, 2), 0x06) << "B special: the special condition ranks above the external one";
    EXPECT_EQ(rx_errors(1), rx_framing);
    EXPECT_EQ(z.read_data(1, t), 0x00);
    z.write_control(1, 0x10, t);
    EXPECT_EQ(r(0, 3), 0x00);
    EXPECT_EQ(r(1, 0) & 0x81, 0x80) << "still at space: one null character only";
    t += 5 * ct9600;
    z.advance(t);
    EXPECT_EQ(z.rx_waiting(1), 0);

    w(0, 5, 0xEA);
    ASSERT_FALSE(z.txd_space(0));
    z.set_rxd_space(1, z.txd_space(0));
    EXPECT_EQ(r(0, 3), 0x01) << "the end of the break is a change too";
    EXPECT_EQ(r(1, 0) & 0x80, 0x00);
    EXPECT_EQ(z.rx_waiting(1), 0);

    // A character being shifted when the break starts never reaches the line.
    sent.clear();
    z.write_data(0, 'x', t);
    w(0, 5, 0xFA);
    w(0, 5, 0xEA);
    z.advance(t += 2 * ct9600);
    EXPECT_TRUE(sent.empty());
    z.write_data(0, 'y', t);
    z.advance(t += 2 * ct9600);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Z8530Test, TransmitTiming) {
    const struct {
        const char *name;
        uint16_t tc;
        uint8_t wr4, wr5;
        int64_t ct;
        int parity, stop_halves;
    } cases[] = {
        {"9600 8N1 x16", 14, 0x44, 0xEA, ct9600, 0, 2},
        {"9600 8N1 x1", 254, 0x04, 0xEA, ct9600, 0, 2},
        {"1200 7E2", 126, 0x4F, 0xAA, 9166667, 2, 4},  // 11 bits
        {"9600 8O1.5", 14, 0x49, 0xEA, 1197917, 1, 3}, // 11.5 bits
        {"9600 8N, sync stop", 14, 0x40, 0xEA, ct9600, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        z.hardware_reset();
        sent.clear();
        t = 0;
        setup(0, c.tc, c.wr4, 0xC1, c.wr5);
        EXPECT_EQ(z.tx_framing(0).parity, c.parity);
        EXPECT_EQ(z.tx_framing(0).stop_halves, c.stop_halves);
        ASSERT_EQ(z.char_time(0), c.ct);
        const int bits = z.tx_framing(0).data_bits;

        const int64_t t0 = t = 5000;
        z.write_data(0, 'A', t0);
        EXPECT_EQ(r(0, 0) & 0x04, 0x04) << "idle shifter takes it at once";
        EXPECT_EQ(r(0, 1) & 0x01, 0) << "not all sent while shifting";
        z.write_data(0, 'B', t0);
        EXPECT_EQ(r(0, 0) & 0x04, 0) << "waits behind A";
        EXPECT_EQ(z.next_event(), t0 + c.ct);
        z.advance(t0 + c.ct - 1);
        EXPECT_TRUE(sent.empty());
        // An access at the finish time sees it: A gone, B in the shifter.
        EXPECT_EQ(z.read_control(0, t0 + c.ct) & 0x04, 0x04);
        EXPECT_EQ(sent.size(), 1u);
        z.write_data(0, 'C', t0 + c.ct + 10);
        // Back to back, both in one call.
        z.advance(t0 + 10 * c.ct);
        EXPECT_EQ(sent, (std::vector<Sent>{{0, 'A', bits, t0 + c.ct},
                                           {0, 'B', bits, t0 + 2 * c.ct},
                                           {0, 'C', bits, t0 + 3 * c.ct}}));
        EXPECT_EQ(z.next_event(), never);
        t = t0 + 10 * c.ct;
        EXPECT_EQ(r(0, 1) & 0x01, 0x01);
    }
}

TEST_F(Z8530Test, BothChannelsFinishInTimeOrder) {
    setup(0);    // 9600
    setup(1, 6); // 19200: ct 520833
    z.write_data(0, 'a', 0);
    z.write_data(1, 'b', 0);
    z.write_data(1, 'c', 0);
    EXPECT_EQ(z.next_event(), 520833);
    z.advance(never - 1);
    EXPECT_EQ(sent,
              (std::vector<Sent>{{1, 'b', 8, 520833}, {1, 'c', 8, 1041666}, {0, 'a', 8, ct9600}}));
}

TEST_F(Z8530Test, DisabledTransmitterHoldsTheCharacter) {
    setup(0, 14, 0x44, 0xC1, 0xE2);
    z.write_data(0, 'x', 100);
    EXPECT_EQ(z.read_control(0, 100) & 0x04, 0);
    z.advance(100 + 10 * ct9600);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(z.next_event(), never);
    t = 20000000;
    w(0, 5, 0xEA);
    EXPECT_EQ(z.read_control(0, t) & 0x04, 0x04);
    z.advance(never - 1);
    EXPECT_EQ(sent, (std::vector<Sent>{{0, 'x', 8, t + ct9600}}));
}

TEST_F(Z8530Test, NoClockOrReceiverOffMeansNothingMoves) {
    const struct {
        const char *name;
        int reg;
        uint8_t v;
        bool rx, tx;
        uint32_t rate;
    } cases[] = {
        {"clocks from the pins", 11, 0x00, false, false, 9600},
        {"rx clock from the pin", 11, 0x10, false, true, 9600},
        {"tx clock from the pin", 11, 0x40, true, false, 9600},
        {"generator stopped", 14, 0x02, false, false, 0},
        {"generator not on PCLK", 14, 0x01, false, false, 0},
        {"receiver disabled", 3, 0xC0, false, true, 9600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        z.hardware_reset();
        sent.clear();
        t = 0;
        setup(0);
        w(0, c.reg, c.v);
        EXPECT_EQ(z.bit_rate(0), c.rate);
        EXPECT_EQ(z.receiver_enabled(0), c.rx);
        z.receive(0, 'r', 0);
        EXPECT_EQ(z.rx_waiting(0), c.rx ? 1 : 0);
        EXPECT_EQ(z.char_time(0), c.tx ? ct9600 : never);
        z.write_data(0, 's', t);
        t = 5 * ct9600;
        z.advance(t);
        EXPECT_EQ(sent.size(), c.tx ? 1u : 0u);
        if (c.tx) continue;
        // The waiting character leaves once the clock is back.
        EXPECT_EQ(r(0, 0) & 0x04, 0);
        w(0, 11, 0x50);
        w(0, 14, 0x03);
        z.advance(never - 1);
        EXPECT_EQ(sent, (std::vector<Sent>{{0, 's', 8, t + ct9600}}));
    }
}

TEST_F(Z8530Test, BitRates) {
    const struct {
        uint8_t wr4;
        uint16_t tc;
        uint32_t rate;
    } cases[] = {
        {0x04, 254, 9600}, {0x04, 0, 1228800}, {0x04, 510, 4800}, // 510 uses WR13
        {0x44, 14, 9600},  {0x44, 0, 76800},   {0x84, 0, 38400},  {0xC4, 0, 19200},
    };
    for (const auto &c : cases) {
        setup(0, c.tc, c.wr4);
        EXPECT_EQ(z.bit_rate(0), c.rate) << "WR4 " << int(c.wr4) << " tc " << c.tc;
    }
}

TEST_F(Z8530Test, Pins) {
    const struct {
        uint8_t wr5;
        bool dtr, rts;
    } cases[] = {
        {0x80, true, false}, {0x02, false, true}, {0x82, true, true}, {0x7D, false, false}};
    for (const auto &c : cases) {
        w(1, 5, c.wr5);
        EXPECT_EQ(z.dtr(1), c.dtr) << int(c.wr5);
        EXPECT_EQ(z.rts(1), c.rts) << int(c.wr5);
        EXPECT_FALSE(z.dtr(0));
    }
    w(1, 15, 0x00); // no latches: the pins read live
    z.set_cts(1, true);
    EXPECT_EQ(r(1, 0) & 0x28, 0x20);
    z.set_dcd(1, true);
    z.set_cts(1, false);
    EXPECT_EQ(r(1, 0) & 0x28, 0x08);
    EXPECT_EQ(r(0, 0) & 0x28, 0x00);
}

} // namespace

// ---- on the board: a break goes round a loopback plug, and one a host's
// serial port reports holds the channel's RxD at space for a character time.

namespace {

using emu::Board;
using emu::BoardConfig;
using emu::Cable;
using emu::line_break;
using emu::Pic;

TEST(BoardBreak, RoundThePlugAndFromAHost) {
    for (Cable cable : {Cable::loopback, Cable::none}) {
        SCOPED_TRACE(cable == Cable::loopback ? "loopback plug" : "a host's break");
        Pic pic;
        pic.reset();
        Board board;
        BoardConfig config;
        config.cable[0] = cable;
        board.configure(config, &pic);
        emu::plug_loopbacks(board, config);
        int64_t t = 0;
        // Port 0, chip 1 channel A: control 0x302. 9600 8N1, WR15 on break only.
        const uint8_t steps[][2] = {{4, 0x44}, {3, 0xC1}, {5, 0xEA},  {11, 0x50}, {12, 14},
                                    {13, 0},   {14, 3},   {15, 0x80}, {1, 0x11},  {9, 0x08}};
        for (auto &s : steps)
            for (uint8_t b : s)
                board.write(0x302, b, t);
        board.write(0x302, 0x10, t);
        auto rr = [&](int reg) {
            if (reg) board.write(0x302, uint8_t(reg), t);
            return board.read(0x302, t);
        };
        ASSERT_EQ(rr(0) & 0x80, 0);
        EXPECT_FALSE(pic.requests(false) & 0x20);
        auto wr5 = [&](uint8_t v) {
            board.write(0x302, 5, t);
            board.write(0x302, v, t);
        };
        if (cable == Cable::loopback)
            wr5(0xFA);
        else
            board.arrive(0, 0x00, emu::rx_framing | line_break);
        EXPECT_EQ(rr(0) & 0x81, 0x81) << "at space, one character";
        EXPECT_EQ(rr(1) & 0x40, 0x40) << "with a framing error";
        EXPECT_EQ(rr(3), 0x28) << "receive (special) and external/status";
        EXPECT_TRUE(pic.requests(false) & 0x20) << "IRQ 5";
        EXPECT_EQ(board.read(0x303, t), 0x00);
        board.write(0x302, 0x30, t);
        board.write(0x302, 0x10, t);
        EXPECT_EQ(rr(3), 0x00);
        t += 2'000'000; // two character times
        board.advance(t);
        if (cable == Cable::loopback) {
            EXPECT_EQ(rr(0) & 0x80, 0x80) << "WR5 still sends it";
            wr5(0xEA);
        }
        EXPECT_EQ(rr(0) & 0x81, 0x00) << "back at mark, no character more";
        EXPECT_EQ(rr(3), 0x08) << "the end of the break is a change";
    }
}

// A scripted peer on a connector: what the board asks of any host line.
struct ScriptedPeer final : emu::Connector {
    std::deque<uint8_t> to_send;
    std::string got;
    bool full = false; // takes no more
    int kept = -1;
    emu::LineSettings seen;
    bool rts = false;
    Cable kind() const override { return Cable::tcp; }
    void send(uint8_t b, uint32_t, int64_t) override {
        if (full)
            kept = b;
        else
            got += char(b);
    }
    bool held() const override { return kept >= 0; }
    void flush() override {
        if (kept >= 0 && !full) got += char(kept), kept = -1;
    }
    void follow(const emu::LineSettings &s, bool r, bool, bool) override {
        seen = s;
        rts = r;
    }
    bool cts() const override { return true; }
    bool dcd() const override { return true; }
    int read(emu::LineChar *out, int room) override {
        int n = 0;
        for (; n < room && !to_send.empty(); to_send.pop_front())
            out[n++] = emu::LineChar{to_send.front(), 0};
        return n;
    }
    int wait_handle() const override { return 7; }
    emu::Described describe(bool) const override { return {"tcp", "peer:1", "connected"}; }
};

TEST(BoardConnector, PeerBytesHoldAndWaitFollowTheChip) {
    Board board;
    BoardConfig config;
    config.cable[0] = Cable::tcp;
    auto owned = std::make_unique<ScriptedPeer>();
    ScriptedPeer &peer = *owned;
    board.connect(0, std::move(owned));
    board.configure(config, nullptr);
    ASSERT_EQ(board.connector(0), &peer) << "the cabling names it: it stays";
    for (int i = 0; i < 20; ++i)
        peer.to_send.push_back(uint8_t('a' + i));
    int64_t now = 0;
    auto w = [&](int reg, uint8_t v) {
        board.write(0x302, (uint8_t)reg, now);
        board.write(0x302, v, now);
    };
    auto rr0 = [&] { return board.read(0x302, now); };
    auto wait = [&] {
        emu::WaitHandle h[4];
        EXPECT_EQ(board.wait_handles(h, 4), 1);
        return std::pair{h[0].readable, h[0].writable};
    };
    // 38400 bit/s 8N1, RTS and DTR on, the receiver still off.
    for (auto [reg, v] : {std::pair{4, 0x44},
                          {3, 0xC0},
                          {5, 0xEA},
                          {11, 0x50},
                          {12, 2},
                          {13, 0},
                          {14, 0x02},
                          {14, 0x03}})
        w(reg, (uint8_t)v);
    const int64_t t = board.chip(0).char_time(0);
    EXPECT_EQ(peer.seen.rate, 38400u);
    EXPECT_EQ(peer.seen.framing.data_bits, 8);
    EXPECT_TRUE(peer.rts);
    EXPECT_EQ(wait(), std::pair(false, false)) << "a receiver not listening waits for nothing";
    now += 10'000'000;
    board.advance(now);
    EXPECT_EQ(peer.to_send.size(), 20u) << "the peer's bytes wait with it";

    w(3, 0xC1);
    EXPECT_EQ(wait(), std::pair(true, false));
    now += 4'000'000; // the next look takes them, to arrive one character time apart
    board.advance(now);
    EXPECT_TRUE(peer.to_send.empty());
    EXPECT_EQ(rr0() & 0x01, 0);
    std::string heard;
    for (int i = 0; i < 20; ++i) {
        now += t;
        board.advance(now);
        ASSERT_EQ(rr0() & 0x01, 0x01) << "character " << i << " after one character time";
        heard += char(board.read(0x303, now));
        ASSERT_EQ(rr0() & 0x01, 0) << "one at a time";
    }
    EXPECT_EQ(heard, "abcdefghijklmnopqrst");

    // A peer that takes no more holds the transmitter, and the wait looks
    // for it to take more.
    w(5, 0xEA);
    peer.full = true;
    board.write(0x303, 'X', now);
    now += 2 * t;
    board.advance(now);
    EXPECT_TRUE(board.chip(0).tx_held(0));
    EXPECT_EQ(wait().second, true);
    peer.full = false;
    board.woken();
    board.advance(now);
    EXPECT_FALSE(board.chip(0).tx_held(0));
    EXPECT_EQ(peer.got, "X");
}

} // namespace
