#include <gtest/gtest.h>

#include <vector>

#include "devices/z8530.h"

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

    Z8530Test() {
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
            EXPECT_EQ(z.wr(chan, 14), 0x02);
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
    const struct {
        uint8_t code;
        int bits;
        uint8_t mask;
    } cases[] = {{0, 5, 0x1F}, {1, 7, 0x7F}, {2, 6, 0x3F}, {3, 8, 0xFF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        sent.clear();
        setup(0, 14, 0x44, uint8_t(c.code << 6 | 0x01), uint8_t(0x88 | c.code << 5));
        EXPECT_EQ(z.rx_framing(0).data_bits, c.bits);
        EXPECT_EQ(z.tx_framing(0).data_bits, c.bits);
        z.receive(0, 0xFF, 0);
        EXPECT_EQ(z.read_data(0, t), c.mask);
        z.write_data(0, 0xFF, t);
        t = z.next_event();
        z.advance(t);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].byte, c.mask);
        EXPECT_EQ(sent[0].bits, c.bits);
    }
}

TEST_F(Z8530Test, ReceiveInterruptModes) {
    setup(0);
    auto ip = [&] { return (r(0, 3) & 0x20) != 0; };
    auto reset_errors = [&] { z.write_control(0, 0x30, t); };

    // 00: never, not even for a special condition.
    w(0, 1, 0x00);
    z.receive(0, 'a', rx_framing);
    EXPECT_FALSE(ip());
    z.read_data(0, t);

    // 10: pending while the FIFO holds a character.
    w(0, 1, 0x10);
    z.receive(0, 'a', 0);
    z.receive(0, 'b', 0);
    EXPECT_TRUE(ip());
    z.read_data(0, t);
    EXPECT_TRUE(ip());
    z.read_data(0, t);
    EXPECT_FALSE(ip());

    // 01: the first character only, until re-armed by WR0 command 100.
    w(0, 1, 0x08);
    z.receive(0, 'a', 0);
    EXPECT_TRUE(ip());
    z.read_data(0, t);
    EXPECT_FALSE(ip());
    z.receive(0, 'b', 0);
    EXPECT_FALSE(ip());
    z.read_data(0, t);
    z.write_control(0, 0x20, t);
    z.receive(0, 'c', 0);
    EXPECT_TRUE(ip());
    z.read_data(0, t);
    EXPECT_FALSE(ip());
    // ...and special conditions: framing until its character is read, overrun
    // until an error reset.
    z.receive(0, 'd', rx_framing);
    EXPECT_TRUE(ip());
    z.read_data(0, t);
    EXPECT_FALSE(ip());
    for (uint8_t b : {1, 2, 3, 4})
        z.receive(0, b, 0);
    for (int i = 0; i < 3; ++i)
        z.read_data(0, t);
    EXPECT_TRUE(ip());
    reset_errors();
    EXPECT_FALSE(ip());

    // 11: special conditions only; parity counts only with WR1 bit 2.
    setup(0, 14, 0x45);
    const struct {
        uint8_t wr1, errors;
        bool pending, after_read;
    } cases[] = {
        {0x18, 0, false, false},         {0x18, rx_parity, false, false},
        {0x1C, rx_parity, true, true},   {0x18, rx_framing, true, false},
        {0x1C, rx_framing, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "WR1 " << int(c.wr1) << " errors " << int(c.errors));
        w(0, 1, c.wr1);
        z.receive(0, 'e', c.errors);
        EXPECT_EQ(ip(), c.pending);
        z.read_data(0, t);
        EXPECT_EQ(ip(), c.after_read);
        reset_errors();
        EXPECT_FALSE(ip());
    }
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
    z.set_cts(1, true);
    EXPECT_EQ(r(1, 0) & 0x28, 0x20);
    z.set_dcd(1, true);
    z.set_cts(1, false);
    EXPECT_EQ(r(1, 0) & 0x28, 0x08);
    EXPECT_EQ(r(0, 0) & 0x28, 0x00);
}

} // namespace
