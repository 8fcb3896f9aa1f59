// The 8254 as its data sheet gives it: each mode's count and output clock by
// clock on channel 2 with its gate, the read-back command, and channel 0's
// rising edges as the PC's IRQ 0.
#include <gtest/gtest.h>

#include "devices/pit.h"
#include "pc/machine.h"

using namespace emu;

namespace {

// The first ns at which the timer has seen `clock` clocks.
int64_t ns(int64_t clock) {
    return (clock * 1'000'000'000 + I8254::hz - 1) / I8254::hz;
}

// At a clock: a control word, a count byte, the gate, or a look at the
// count (-1: not looked at) and the output.
struct Step {
    int64_t clock;
    enum Kind { control, data, gate, look } kind;
    int value;
    int out = -1;
};
Step ctl(int64_t at, int v) {
    return {at, Step::control, v};
}
Step byte(int64_t at, int v) {
    return {at, Step::data, v};
}
Step gate(int64_t at, bool high) {
    return {at, Step::gate, high};
}
Step look(int64_t at, int count, int out) {
    return {at, Step::look, count, out};
}

struct ModeCase {
    const char *name;
    std::vector<Step> steps;
};

// Channel 2, its gate high from the start unless a case lowers it; a
// control word at clock 0 and a two-byte count at 1 and 2 is taken at 3.
const ModeCase mode_cases[] = {
    {"mode 0: low from the control word, high at zero and stays, counting on",
     {ctl(0, 0xB0), look(0, -1, 0), byte(1, 5), byte(2, 0), look(3, 5, 0), look(7, 1, 0),
      look(8, 0, 1), look(11, 0xFFFD, 1)}},
    {"mode 0: the gate low holds the count",
     {ctl(0, 0xB0), byte(1, 10), byte(2, 0), look(5, 8, 0), gate(5, false), look(100, 8, 0),
      gate(100, true), look(101, 8, 0), look(108, 1, 0), look(109, 0, 1)}},
    {"mode 0: the first byte stops it, the output low again",
     {ctl(0, 0xB0), byte(1, 3), byte(2, 0), look(6, 0, 1), byte(10, 4), look(10, 0xFFFC, 0),
      look(20, 0xFFFC, 0), byte(21, 0), look(22, 4, 0), look(26, 0, 1)}},
    {"mode 1: nothing until the gate rises, then low for the count",
     {gate(0, false), ctl(0, 0xB2), byte(1, 4), byte(2, 0), look(9, -1, 1), gate(10, true),
      look(11, 4, 0), look(14, 1, 0), look(15, 0, 1), look(19, 0xFFFC, 1)}},
    {"mode 1: a rising edge in the count starts it again",
     {gate(0, false), ctl(0, 0xB2), byte(1, 4), byte(2, 0), gate(10, true), gate(12, false),
      look(13, 2, 0), gate(13, true), look(14, 4, 0), look(17, 1, 0), look(18, 0, 1)}},
    {"mode 2: low for one clock in n",
     {ctl(0, 0xB4), byte(1, 4), byte(2, 0), look(3, 4, 1), look(5, 2, 1), look(6, 1, 0),
      look(7, 4, 1), look(10, 1, 0), look(11, 4, 1)}},
    {"mode 2: the gate low sets the output high, its rise starts the count again",
     {ctl(0, 0xB4), byte(1, 4), byte(2, 0), look(6, 1, 0), gate(6, false), look(6, 1, 1),
      look(50, 1, 1), gate(50, true), look(51, 4, 1), look(54, 1, 0), look(55, 4, 1)}},
    {"mode 2: a new count is taken at the end of the period",
     {ctl(0, 0xB4), byte(1, 4), byte(2, 0), byte(4, 6), byte(5, 0), look(6, 1, 0), look(7, 6, 1),
      look(12, 1, 0), look(13, 6, 1)}},
    {"mode 3: an even count, high then low for half each",
     {ctl(0, 0xB6), byte(1, 6), byte(2, 0), look(3, 6, 1), look(4, 4, 1), look(5, 2, 1),
      look(6, 6, 0), look(8, 2, 0), look(9, 6, 1)}},
    {"mode 3: an odd count, high one clock longer",
     {ctl(0, 0xB6), byte(1, 5), byte(2, 0), look(3, 4, 1), look(5, 0, 1), look(6, 4, 0),
      look(7, 2, 0), look(8, 4, 1), look(13, 4, 1)}},
    {"mode 3: the gate low sets the output high at once",
     {ctl(0, 0xB6), byte(1, 6), byte(2, 0), look(7, 4, 0), gate(7, false), look(7, 4, 1),
      look(40, 4, 1), gate(40, true), look(41, 6, 1), look(44, 6, 0)}},
    {"mode 3: a new count at the end of the half",
     {ctl(0, 0xB6), byte(1, 8), byte(2, 0), byte(4, 4), byte(5, 0), look(6, 2, 1), look(7, 4, 0),
      look(8, 2, 0), look(9, 4, 1), look(11, 4, 0)}},
    {"mode 4: one low clock at zero, once",
     {ctl(0, 0xB8), look(0, -1, 1), byte(1, 3), byte(2, 0), look(3, 3, 1), look(5, 1, 1),
      look(6, 0, 0), look(7, 0xFFFF, 1), look(6 + 65536, 0, 1)}},
    {"mode 4: the gate low holds the count",
     {ctl(0, 0xB8), byte(1, 3), byte(2, 0), gate(4, false), look(30, 2, 1), gate(30, true),
      look(31, 2, 1), look(33, 0, 0), look(34, 0xFFFF, 1)}},
    {"mode 5: the gate's rise strobes after the count, again at each rise",
     {gate(0, false), ctl(0, 0xBA), byte(1, 3), byte(2, 0), look(20, -1, 1), gate(20, true),
      look(21, 3, 1), look(24, 0, 0), look(25, 0xFFFF, 1), gate(30, false), gate(31, true),
      look(32, 3, 1), look(35, 0, 0), look(36, 0xFFFF, 1)}},
    {"BCD: 10 counts 10, 9 ... in decimal and wraps at 9999",
     {ctl(0, 0xB1), byte(1, 0x10), byte(2, 0x00), look(3, 0x10, 0), look(4, 0x09, 0),
      look(13, 0, 1), look(14, 0x9999, 1)}},
    {"low byte only: the high byte is zero",
     {ctl(0, 0x94), byte(1, 0x03), look(2, 3, 1), look(4, 1, 0), look(5, 3, 1)}},
};

TEST(Pit, EachModeCountsAndDrivesItsOutputAsTheDataSheetGives) {
    for (const ModeCase &c : mode_cases) {
        SCOPED_TRACE(c.name);
        I8254 pit;
        pit.reset();
        pit.set_gate(2, true, 0);
        for (const Step &s : c.steps) {
            const int64_t t = ns(s.clock);
            SCOPED_TRACE(s.clock);
            switch (s.kind) {
            case Step::control: pit.write(0x43, (uint8_t)s.value, t); break;
            case Step::data: pit.write(0x42, (uint8_t)s.value, t); break;
            case Step::gate: pit.set_gate(2, s.value, t); break;
            case Step::look: {
                // Through the read-back's latches: the count as a program reads it.
                pit.write(0x43, 0xC8, t);
                const uint8_t status = pit.read(0x42, t);
                uint16_t count = pit.read(0x42, t);
                if (pit.counter[2].access == 3) count = (uint16_t)(count | pit.read(0x42, t) << 8);
                if (s.value >= 0) {
                    EXPECT_EQ(count, s.value) << "count";
                }
                EXPECT_EQ(status >> 7, s.out) << "out";
                EXPECT_EQ(pit.out(2, t), s.out == 1) << "out, read directly";
                break;
            }
            }
        }
    }
}

// The read-back: the status byte (output, null count, control bits) reads
// before the count; a latch not read is kept through a second command and
// through time; the plain counter latch holds the count until both bytes
// are read.
TEST(Pit, ReadBackLatchesStatusAndCount) {
    I8254 pit;
    pit.reset();
    pit.set_gate(2, true, 0);
    pit.write(0x43, 0xB6, ns(0));
    pit.write(0x43, 0xE8, ns(0)); // status of counter 2 only
    EXPECT_EQ(pit.read(0x42, ns(0)), 0xC0 | 0x36) << "high, null count: no count yet";
    pit.write(0x42, 100, ns(1));
    pit.write(0x42, 0, ns(2));
    pit.write(0x43, 0xE8, ns(2));
    EXPECT_EQ(pit.read(0x42, ns(2)), 0xC0 | 0x36) << "written, not yet loaded";
    pit.write(0x43, 0xC8, ns(13)); // status and count
    pit.write(0x43, 0xC8, ns(40)); // ignored: both still unread
    EXPECT_EQ(pit.read(0x42, ns(50)), 0x80 | 0x36) << "loaded: null count clear";
    EXPECT_EQ(pit.read(0x42, ns(60)), 80) << "the count at clock 13, down by 2 a clock";
    EXPECT_EQ(pit.read(0x42, ns(60)), 0);
    pit.write(0x43, 0x80, ns(20)); // counter latch
    pit.write(0x43, 0x80, ns(30)); // ignored
    EXPECT_EQ(pit.read(0x42, ns(35)), 66);
    EXPECT_EQ(pit.read(0x42, ns(35)), 0);
    EXPECT_EQ(pit.read(0x42, ns(36)), 34) << "the latch is gone once both bytes are read";

    // Mode 1 keeps its count waiting (null count) until the gate triggers it.
    pit.set_gate(2, false, ns(100));
    pit.write(0x43, 0xB2, ns(100));
    pit.write(0x42, 9, ns(101));
    pit.write(0x42, 0, ns(102));
    pit.write(0x43, 0xE8, ns(200));
    EXPECT_EQ(pit.read(0x42, ns(200)), 0xC0 | 0x32);
    pit.set_gate(2, true, ns(200));
    pit.write(0x43, 0xE8, ns(201));
    EXPECT_EQ(pit.read(0x42, ns(201)), 0x32) << "triggered: low, loaded";
    pit.write(0x43, 0xE4, ns(201)); // counter 1: the refresh, mode 2 low byte only
    EXPECT_EQ(pit.read(0x41, ns(201)) & 0x3F, 0x14);
}

// Channel 0's output rises as the BIOS set it every 65536 clocks; as a
// program sets it, once at a mode 0 terminal count, each period in mode 2.
TEST(Pit, ChannelZerosRisingEdgesFollowItsMode) {
    I8254 pit;
    pit.reset();
    EXPECT_EQ(pit.next_rise(0, 0), ns(65536));
    EXPECT_EQ(pit.next_rise(0, ns(65536)), ns(131072));
    EXPECT_EQ(pit.count(0, ns(100)), (uint16_t)(65536 - 200)) << "mode 3: down by 2 a clock";
    pit.write(0x43, 0x30, ns(1000));
    EXPECT_EQ(pit.next_rise(0, ns(1000)), I8254::never) << "mode 0 without a count";
    pit.write(0x40, 0x10, ns(1001));
    pit.write(0x40, 0x00, ns(1002));
    EXPECT_EQ(pit.next_rise(0, ns(1002)), ns(1003 + 16));
    EXPECT_EQ(pit.next_rise(0, ns(1003 + 16)), I8254::never);
    pit.write(0x43, 0x34, ns(2000));
    pit.write(0x40, 100, ns(2001));
    pit.write(0x40, 0, ns(2002));
    EXPECT_EQ(pit.next_rise(0, ns(2002)), ns(2103));
    EXPECT_EQ(pit.next_rise(0, ns(2103)), ns(2203));
    pit.write(0x40, 50, ns(2150)); // a new count: the next period ends as before
    pit.write(0x40, 0, ns(2151));
    EXPECT_EQ(pit.next_rise(0, ns(2151)), ns(2203));
    EXPECT_EQ(pit.next_rise(0, ns(2203)), ns(2253));
}

// On the PC: channel 2's gate is port 61h bit 0 and its output bit 5; a
// program that sets channel 0 gets IRQ 0 at its output's rise.
TEST(Pit, ThePcWiresGateTwoOutTwoAndIrqZero) {
    Machine m;
    m.power_on();
    auto port61 = [&m] { return m.in(0x61, 0, true); };
    EXPECT_EQ(port61() & 0x20, 0x20) << "mode 3 with its gate low: high";
    m.out(0x43, 0xB0, 0, true); // channel 2 mode 0
    m.out(0x42, 100, 0, true);
    m.out(0x42, 0, 0, true);
    m.out(0x61, 0x00, 0, true);
    m.now += ns(300);
    EXPECT_EQ(port61() & 0x20, 0) << "the gate low holds it";
    m.out(0x61, 0x01, 0, true);
    const int64_t from = m.now;
    m.now = from + ns(90);
    EXPECT_EQ(port61() & 0x20, 0);
    m.now = from + ns(102);
    EXPECT_EQ(port61() & 0x21, 0x21) << "terminal count";

    m.now = ns(400'000);
    m.out(0x43, 0x30, 0, true); // channel 0 mode 0: one interrupt
    m.out(0x40, 0xE8, 0, true);
    m.out(0x40, 0x03, 0, true);
    const int64_t rise = m.now + ns(1001);
    m.out(0x20, 0x0A, 0, true); // the IRR on reads
    EXPECT_GE(m.next_event(), rise - 1000);
    EXPECT_LE(m.next_event(), rise);
    m.now = m.next_event();
    m.service();
    EXPECT_EQ(m.in(0x20, 0, true) & 1, 1) << "IRQ 0 requested";
    EXPECT_GT(m.next_event(), m.now + 1'000'000'000) << "no other edge in mode 0";
}

} // namespace
