// The BIOS's services as a DOS program calls them: registers in, registers,
// the BIOS data area and the screen out, on a PC whose CPU reads B800 itself,
// so that each screen case also shows B800 and the screen model agree.
#include <gtest/gtest.h>

#include <cstring>

#include "pc/services.h"

using namespace emu;

namespace {

// The constructor sets the flag, so it is already in force when run calls power_on.
struct Screened : Machine {
    Screened() { cpu_reads_screen_ = true; }
};

constexpr uint32_t bda = Machine::bda;

// Each cell of the screen before a case: its row in the attribute, its
// column in the character.
uint16_t pattern(int row, int col) {
    // Row 3, column 7 gives 0x0437: attribute 04h, character 37h. Attributes run from 01h to 19h
    // and characters from 30h to 57h, so a blank (20h) or the X, Y and Z that the cases write can
    // never be mistaken for an untouched cell. Characters repeat after 40 columns, so a sideways
    // shift of exactly 40 would go unseen.
    return (uint16_t)((row + 1) << 8 | (0x30 + col % 40));
}

// A 16-bit word in memory, low byte first, so one entry can cover two byte-sized fields: 0x5003 at
// bda + 0x49 is mode 3 at 49h and the low byte of 80 columns (50h) at 4Ah.
struct Word {
    uint32_t at;
    uint16_t value;
};
// Row and column count from 0, as the BIOS does; the cell has its attribute in the high byte and
// its character in the low one.
struct CellAt {
    int row, col;
    uint16_t cell;
};

// The tables name only the fields a case cares about, and the rest keep the defaults below.
// Designated initializers must follow the order of declaration, so a new field has to go where the
// entries can still name it in order.
struct Case {
    const char *name;
    uint8_t n;
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    std::vector<Word> before = {}; // BDA words set first
    std::vector<uint16_t> keys = {};
    // Counted as row * 80 + column, so 500 is row 6, column 20.
    int cursor = 0; // the cell the cursor is at first
    // Registers after (-1: not looked at) and the flags.
    int out_ax = -1, out_bx = -1, out_cx = -1, out_dx = -1, carry = -1, zero = -1;
    std::vector<Word> after = {};
    std::vector<CellAt> cells = {};
    // -1 leaves the cursor unchecked, as it does for the registers.
    int cursor_after = -1;
    // True when the call must be recorded as unserved, exactly once; false demands that nothing is
    // recorded.
    bool unserved = false;
};

// For the scrolls CX holds the top left corner and DX the bottom right, row in the high byte.
// 0x0102 to 0x0305 is rows 1-3, columns 2-5: one line up puts row 2 into row 1 and blanks row 3
// with BH, giving 0x1E20, while the cells just outside must keep their pattern. In the clamped
// case rows 23 to 255 become 23 to 24, and nine lines are more than those two rows, so both are
// blanked. In the 0Eh case the Z lands at row 24 and is then carried up to row 23 by the scroll.
const Case video_cases[] = {
    {.name = "00h mode 3 clears and homes",
     .n = 0x10,
     .ax = 0x0003,
     .cursor = 500,
     .out_ax = 0x0030,
     .after = {{bda + 0x49, 0x5003}, {bda + 0x4A, 80}, {bda + 0x50, 0}, {bda + 0x60, 0x0607}},
     .cells = {{0, 0, 0x0720}, {12, 40, 0x0720}, {24, 79, 0x0720}},
     .cursor_after = 0},
    {.name = "00h with AL bit 7 keeps the screen",
     .n = 0x10,
     .ax = 0x0083,
     .cursor = 500,
     .cells = {{12, 40, pattern(12, 40)}},
     .cursor_after = 0},
    {.name = "00h a graphics mode is not served",
     .n = 0x10,
     .ax = 0x0013,
     .out_ax = 0x0013,
     .cells = {{0, 0, pattern(0, 0)}},
     .unserved = true},
    {.name = "01h the cursor's shape",
     .n = 0x10,
     .ax = 0x0100,
     .cx = 0x2000,
     .out_cx = 0x2000,
     .after = {{bda + 0x60, 0x2000}}},
    {.name = "02h moves the cursor",
     .n = 0x10,
     .ax = 0x0200,
     .dx = 0x0A14,
     .after = {{bda + 0x50, 0x0A14}},
     .cursor_after = 10 * 80 + 20},
    {.name = "02h another page's cursor",
     .n = 0x10,
     .ax = 0x0200,
     .bx = 0x0100,
     .dx = 0x0505,
     .cursor = 7,
     .after = {{bda + 0x50, 0x0007}, {bda + 0x52, 0x0505}},
     .cursor_after = 7},
    {.name = "03h the cursor and its shape",
     .n = 0x10,
     .ax = 0x0300,
     .cursor = 3 * 80 + 9,
     .out_cx = 0x0607,
     .out_dx = 0x0309},
    {.name = "06h a window up one line",
     .n = 0x10,
     .ax = 0x0601,
     .bx = 0x1E00,
     .cx = 0x0102,
     .dx = 0x0305,
     .cells = {{1, 2, pattern(2, 2)},
               {2, 5, pattern(3, 5)},
               {3, 2, 0x1E20},
               {3, 5, 0x1E20},
               {1, 1, pattern(1, 1)},
               {1, 6, pattern(1, 6)},
               {4, 2, pattern(4, 2)},
               {0, 3, pattern(0, 3)}}},
    {.name = "07h a window down two lines",
     .n = 0x10,
     .ax = 0x0702,
     .bx = 0x1E00,
     .cx = 0x0102,
     .dx = 0x0405,
     .cells = {{1, 2, 0x1E20},
               {2, 5, 0x1E20},
               {3, 2, pattern(1, 2)},
               {4, 5, pattern(2, 5)},
               {5, 2, pattern(5, 2)},
               {3, 6, pattern(3, 6)}}},
    {.name = "06h AL 0 blanks the window",
     .n = 0x10,
     .ax = 0x0600,
     .bx = 0x0700,
     .cx = 0x0000,
     .dx = 0x184F,
     .cells = {{0, 0, 0x0720}, {24, 79, 0x0720}}},
    {.name = "06h past the screen: clamped, more lines than it has",
     .n = 0x10,
     .ax = 0x0609,
     .bx = 0x7000,
     .cx = 0x1700,
     .dx = 0xFFFF,
     .cells = {{22, 0, pattern(22, 0)}, {23, 0, 0x7020}, {24, 79, 0x7020}}},
    {.name = "08h the cell at the cursor",
     .n = 0x10,
     .ax = 0x0800,
     .cursor = 3 * 80 + 7,
     .out_ax = pattern(3, 7)},
    {.name = "09h CX cells and attributes, the cursor stays",
     .n = 0x10,
     .ax = 0x0958,
     .bx = 0x004F,
     .cx = 3,
     .cursor = 2 * 80 + 78,
     .cells = {{2, 78, 0x4F58}, {2, 79, 0x4F58}, {3, 0, 0x4F58}, {3, 1, pattern(3, 1)}},
     .cursor_after = 2 * 80 + 78},
    {.name = "0Ah characters only, the colours stay",
     .n = 0x10,
     .ax = 0x0A59,
     .bx = 0x004F,
     .cx = 2,
     .cursor = 4 * 80 + 4,
     .cells = {{4, 4, (uint16_t)((pattern(4, 4) & 0xFF00) | 'Y')},
               {4, 5, (uint16_t)((pattern(4, 5) & 0xFF00) | 'Y')},
               {4, 6, pattern(4, 6)}}},
    {.name = "0Bh the border's colour",
     .n = 0x10,
     .ax = 0x0B00,
     .bx = 0x0001,
     .after = {{bda + 0x66, 0x0021}}},
    {.name = "0Eh at the last cell scrolls the screen",
     .n = 0x10,
     .ax = 0x0E5A,
     .cursor = 24 * 80 + 79,
     .cells = {{23, 79, (uint16_t)((pattern(24, 79) & 0xFF00) | 'Z')},
               {0, 0, pattern(1, 0)},
               {24, 0, (uint16_t)((pattern(24, 0) & 0xFF00) | ' ')}},
     .cursor_after = 24 * 80},
    {.name = "0Fh columns, mode and page",
     .n = 0x10,
     .ax = 0x0F00,
     .bx = 0x1234,
     .out_ax = 0x5003,
     .out_bx = 0x0034},
    {.name = "12h BL=10h: colour, 256 KiB",
     .n = 0x10,
     .ax = 0x1200,
     .bx = 0x0010,
     .out_bx = 0x0003,
     .out_cx = 0x0009},
    {.name = "12h another BL",
     .n = 0x10,
     .ax = 0x1200,
     .bx = 0x0020,
     .out_bx = 0x0020,
     .unserved = true},
    {.name = "1Ah AL=0: a VGA on a colour monitor",
     .n = 0x10,
     .ax = 0x1A00,
     .bx = 0xFFFF,
     .out_ax = 0x1A1A,
     .out_bx = 0x0008},
    {.name = "05h page 0 (40:63 the CRTC's port)",
     .n = 0x10,
     .ax = 0x0500,
     .before = {{bda + 0x62, 0xD401}},
     .after = {{bda + 0x62, 0xD400}}},
    {.name = "05h another page is not shown", .n = 0x10, .ax = 0x0501, .unserved = true},
    {.name = "04h the light pen is not served",
     .n = 0x10,
     .ax = 0x0400,
     .out_ax = 0x0400,
     .unserved = true},
};

// The key buffer's head is at 40:1A and its tail at 40:1C, both starting at 1Eh and moving two
// bytes a key. Taking one key leaves the head at 20h; passing over F11 uses up two, hence 22h.
// Fifteen keys fill the buffer, so storing one more returns AL=1. For the extended flags, AH takes
// bits 0-1 of 40:18, bit 2 of it as bit 7, and bits 2-3 of 40:96: 03h, 80h and 0Ch make 8Fh.
// Function C0h returns the same error as an unserved call, but is not recorded as one.
const Case other_cases[] = {
    {.name = "11h the equipment word",
     .n = 0x11,
     .before = {{bda + 0x10, 0x0063}},
     .out_ax = 0x0063},
    {.name = "12h 640 KiB", .n = 0x12, .out_ax = 640},
    {.name = "15h 88h the HMA above 1 MiB", .n = 0x15, .ax = 0x8800, .out_ax = 64, .carry = 0},
    {.name = "15h C0h: no configuration table",
     .n = 0x15,
     .ax = 0xC000,
     .bx = 0x1234,
     .out_ax = 0x8600,
     .out_bx = 0x1234,
     .carry = 1},
    {.name = "15h 4Fh is not served: CF and AH=86h",
     .n = 0x15,
     .ax = 0x4F00,
     .out_ax = 0x8600,
     .carry = 1,
     .unserved = true},
    {.name = "16h 00h a key",
     .n = 0x16,
     .ax = 0x0000,
     .keys = {0x1E61, 0x3062},
     .out_ax = 0x1E61,
     .after = {{bda + 0x1A, 0x20}}},
    {.name = "16h 00h passes over F11 and gives a grey key as its twin",
     .n = 0x16,
     .ax = 0x0000,
     .keys = {0x8500, 0x48E0},
     .out_ax = 0x4800,
     .after = {{bda + 0x1A, 0x22}}},
    {.name = "16h 10h gives them as they are",
     .n = 0x16,
     .ax = 0x1000,
     .keys = {0x8500, 0x48E0},
     .out_ax = 0x8500},
    {.name = "16h 01h looks without taking",
     .n = 0x16,
     .ax = 0x0100,
     .keys = {0x2C7A},
     .out_ax = 0x2C7A,
     .zero = 0,
     .after = {{bda + 0x1A, 0x1E}}},
    {.name = "16h 01h nothing waiting", .n = 0x16, .ax = 0x0100, .out_ax = 0x0100, .zero = 1},
    {.name = "16h 02h the shift flags",
     .n = 0x16,
     .ax = 0x0200,
     .before = {{bda + 0x17, 0x0A43}},
     .out_ax = 0x0243},
    {.name = "16h 12h the extended shift flags",
     .n = 0x16,
     .ax = 0x1200,
     .before = {{bda + 0x17, 0x0743}, {bda + 0x96, 0x000C}},
     .out_ax = 0x8F43},
    {.name = "16h 05h stores a key",
     .n = 0x16,
     .ax = 0x0500,
     .cx = 0x1C0D,
     .out_ax = 0x0500,
     .after = {{bda + 0x1E, 0x1C0D}, {bda + 0x1C, 0x20}}},
    {.name = "16h 05h into a full buffer",
     .n = 0x16,
     .ax = 0x0500,
     .cx = 0x1C0D,
     .keys = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
     .out_ax = 0x0501},
    {.name = "1Ah 00h the ticks and the midnight flag",
     .n = 0x1A,
     .ax = 0x0000,
     .before = {{bda + 0x6C, 0x1234}, {bda + 0x6E, 0x0012}, {bda + 0x70, 0x0001}},
     .out_ax = 0x0001,
     .out_cx = 0x0012,
     .out_dx = 0x1234,
     .after = {{bda + 0x70, 0}}},
    {.name = "1Ah 01h sets them",
     .n = 0x1A,
     .ax = 0x0100,
     .cx = 0x0007,
     .dx = 0x8000,
     .before = {{bda + 0x70, 0x0001}},
     .carry = 0,
     .after = {{bda + 0x6C, 0x8000}, {bda + 0x6E, 0x0007}, {bda + 0x70, 0}}},
    {.name = "1Ah 02h the CMOS time",
     .n = 0x1A,
     .ax = 0x0200,
     .out_cx = 0x0000,
     .out_dx = 0x0000,
     .carry = 0},
    {.name = "1Ah 04h the CMOS date",
     .n = 0x1A,
     .ax = 0x0400,
     .out_cx = 0x2000,
     .out_dx = 0x0101,
     .carry = 0},
    {.name = "1Ah 06h the alarm is not served",
     .n = 0x1A,
     .ax = 0x0600,
     .carry = 1,
     .unserved = true},
};

// Runs one case on a machine of its own, so no case sees what another left behind. The checks are
// EXPECTs, which let the remaining checks and cases go on after a failure.
void run(const Case &c) {
    SCOPED_TRACE(c.name);
    Screened m;
    m.power_on();
    // The pattern goes in after power_on, so it is what the service finds on the screen.
    for (int i = 0; i < Video::cells_n; ++i)
        m.screen_put(i, pattern(i / Video::cols, i % Video::cols));
    m.set_cursor(c.cursor);
    // These words are written last over the data area that power_on and set_cursor have prepared,
    // so a case's own values win.
    for (const Word &w : c.before)
        m.put16(w.at, w.value);
    // Pushed in the order listed, so the first key is the oldest and the first to be read.
    for (uint16_t k : c.keys)
        bios_push_key(m, k);
    Regs r;
    r.ax = c.ax;
    r.bx = c.bx;
    r.cx = c.cx;
    r.dx = c.dx;
    // Interrupts start enabled (0x0200; 0x0002 is the bit that always reads 1). A flag expected
    // clear is set beforehand and one expected set starts clear, so a service that leaves the flag
    // alone fails the check either way.
    r.flags = 0x0202 | (c.carry == 0 ? Regs::carry : 0) | (c.zero == 0 ? Regs::zero : 0);
    // The service changes r in place. None of the table's calls may ask to be repeated; only the
    // system wait further down does that.
    const Again a = serve(m, c.n, r);
    EXPECT_FALSE(a.wait);
    // The expected value is an int, so -1 stays distinct from any 16-bit register, 0xFFFF
    // included.
    auto check = [](int want, int got, const char *what) {
        if (want >= 0) {
            EXPECT_EQ(got, want) << what;
        }
    };
    check(c.out_ax, r.ax, "AX");
    check(c.out_bx, r.bx, "BX");
    check(c.out_cx, r.cx, "CX");
    check(c.out_dx, r.dx, "DX");
    check(c.carry, r.flags & Regs::carry ? 1 : 0, "CF");
    check(c.zero, r.flags & Regs::zero ? 1 : 0, "ZF");
    for (const Word &w : c.after)
        EXPECT_EQ(m.get16(w.at), w.value) << std::hex << "at " << w.at;
    for (const CellAt &x : c.cells)
        EXPECT_EQ(m.cell(x.row * Video::cols + x.col), x.cell)
            << std::hex << "row " << x.row << " column " << x.col;
    // The screen model and the CRTC each keep a cursor, and for a position on the screen both must
    // agree.
    if (c.cursor_after >= 0) {
        EXPECT_EQ(m.video.cursor, c.cursor_after);
        EXPECT_EQ(m.crtc.cursor(), c.cursor_after) << "the CRTC's";
    }
    // Compares the whole screen, not just the case's cells, at two bytes a cell. The differences
    // are counted so that a broken mapping gives one failure instead of up to 2000.
    int differ = 0;
    for (int i = 0; i < Video::cells_n; ++i)
        differ += m.get16(Machine::screen_at + i * 2) != m.cell(i);
    EXPECT_EQ(differ, 0) << "cells where B800 and the screen disagree";
    EXPECT_EQ(m.unserved_calls.size(), c.unserved ? 1u : 0u);
}

TEST(Bios, VideoServices) {
    for (const Case &c : video_cases)
        run(c);
}

TEST(Bios, EquipmentMemorySystemKeyboardAndTimeServices) {
    for (const Case &c : other_cases)
        run(c);
}

// 02h row 25, as programs hide the cursor: kept in 40:50 and the CRTC, past
// the screen; the screen's cursor stays where it was.
TEST(Bios, ACursorPastTheScreenIsSetInTheCrtc) {
    Machine m;
    m.power_on();
    m.set_cursor(7);
    Regs r;
    r.ax = 0x0200;
    // DH is 19h, row 25, the first below the screen's rows 0 to 24.
    r.dx = 0x1900;
    serve(m, 0x10, r);
    EXPECT_EQ(m.get16(bda + 0x50), 0x1900);
    // 25 * 80 + 0 is 2000, one past the last cell, 1999.
    EXPECT_EQ(m.crtc.cursor(), 2000);
    EXPECT_EQ(m.video.cursor, 7);
}

// 86h waits CX:DX us: answered "again" with interrupts on until the time has
// passed, then CF clear; the next wait starts afresh.
TEST(Bios, SystemWaitTakesItsTimeOnTheEmulatedClock) {
    Machine m;
    m.power_on();
    // The second round starts with the clock already beyond the first deadline, so a deadline left
    // over from the first would end it at once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int64_t from = m.now;
        int turns = 0;
        for (;;) {
            // Each turn repeats the call with fresh registers, as a program's INT would be issued
            // again. Carry is set every time, so both the "again" answer and the final one must
            // clear it.
            Regs r;
            r.ax = 0x8600;
            // CX:DX is 0001:86A0, or 0x186A0.
            r.cx = 0x0001;
            r.dx = 0x86A0; // 100000 us
            r.flags |= Regs::carry;
            const Again a = serve(m, 0x15, r);
            EXPECT_EQ(r.flags & Regs::carry, 0);
            if (!a.wait) break;
            // A zero or negative limit would leave the clock standing still and the loop without
            // progress; the cap on turns below ends the test in case the wait never finishes.
            ASSERT_GT(a.at_most, 0);
            ASSERT_LT(++turns, 100);
            // The clock counts nanoseconds. Steps of at most 30 ms bring it to 30, 60, 90 and then
            // 100 ms, the last cut to the 10 ms left: four turns before the call that finds the
            // time passed.
            m.now += std::min<int64_t>(a.at_most, 30'000'000); // an interrupt cuts it short
        }
        // The wait may not end early, and may end less than 1 us late.
        EXPECT_GE(m.now - from, 100'000'000);
        EXPECT_LT(m.now - from, 100'001'000);
        EXPECT_EQ(turns, 4);
    }
}

// The tick count at boot is the CMOS clock's time of day; 1Ah 03h and 05h set
// the clock, and 02h and 04h read it going on from there.
TEST(Bios, TheClockSetsTheTicksAtBootAndTakesANewTime) {
    Machine m;
    m.power_on();
    uint32_t ticks;
    // The count is a 32-bit value at 40:6C, copied out bytewise because the memory is a byte
    // array.
    std::memcpy(&ticks, m.memory() + bda + 0x6C, 4);
    EXPECT_EQ(ticks, 0u) << "midnight, in virtual time";
    Regs r;
    // The clock's values are BCD: CH and CL are hours and minutes, DH the seconds, so this sets
    // 23:59:58.
    r.ax = 0x0300;
    r.cx = 0x2359;
    r.dx = 0x5800;
    serve(m, 0x1A, r);
    r.ax = 0x0500;
    // Century and year in CX, month and day in DX: 31 December 1999.
    r.cx = 0x1999;
    r.dx = 0x1231;
    serve(m, 0x1A, r);
    // Three seconds, in nanoseconds, carry 23:59:58 over midnight to 00:00:01, so DH reads 1 and
    // the date must roll over in day, month, year and century together.
    m.now += 3'000'000'000;
    r.ax = 0x0200;
    serve(m, 0x1A, r);
    EXPECT_EQ(r.cx, 0x0000);
    EXPECT_EQ(r.dx, 0x0100);
    r.ax = 0x0400;
    serve(m, 0x1A, r);
    EXPECT_EQ(r.cx, 0x2000) << "across midnight into the year 2000";
    EXPECT_EQ(r.dx, 0x0101);
    m.now = 0;
    m.power_on();
    m.cmos.reset(12 * 3600 + 30); // a boot at 12:00:30
    // The tick count is worked out when the BIOS starts, so it has to start again after the CMOS
    // clock is given its new time.
    bios_power_on(m);
    std::memcpy(&ticks, m.memory() + bda + 0x6C, 4);
    // 12 * 3600 + 30 is 43230 seconds. The timer's input rate over 65536 is about 18.2 ticks a
    // second, which makes roughly 787,000 ticks; the cast drops the fraction. Multiplying first
    // keeps the rate's own fraction from being lost.
    EXPECT_EQ(ticks, (uint32_t)(43230 * I8254::hz / 65536));
}

} // namespace
