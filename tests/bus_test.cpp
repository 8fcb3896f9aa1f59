// The bus: the chip's access recovery time, and what the receive interrupt
// costs the machine when characters come faster than it can take them.
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/scenario.h"

using namespace scenario;

namespace {

// The record itself, on a chip alone: an access that starts less than 4 PCLK
// after the end of the previous one to the same chip is kept, with its gap.
TEST(RecoveryTime, TheChipRecordsAccessesThatComeTooSoon) {
    EXPECT_EQ(Z8530::recovery, 814) << "4 PCLK at 4.9152 MHz, rounded up";
    struct Case {
        int64_t access_ns, second_end; // the first access ends at 10000
        bool too_soon;
    };
    for (Case c : {Case{0, 10000, true}, Case{0, 10813, true}, Case{0, 10814, false},
                   Case{1000, 11813, true}, Case{1000, 11814, false}, Case{500, 11000, true}}) {
        Z8530 z;
        z.set_access_time(c.access_ns);
        z.write_control(0, 0x0C, 10000);
        z.read_control(1, c.second_end); // the other channel: the same chip
        ASSERT_EQ(z.too_soon_count(), c.too_soon ? 1u : 0u) << c.access_ns << " " << c.second_end;
        if (c.too_soon) {
            EXPECT_EQ(z.too_soon()[0].start, c.second_end - c.access_ns);
            EXPECT_EQ(z.too_soon()[0].gap, c.second_end - c.access_ns - 10000);
        }
    }
    // Data port accesses count too, and the record keeps its first entries.
    Z8530 z;
    for (int i = 0; i < 100; ++i)
        z.read_data(0, 5);
    EXPECT_EQ(z.too_soon_count(), 99u);
    EXPECT_EQ(z.too_soon().size(), Z8530::too_soon_kept);
}

// On the emulated PC a port access is an ISA cycle: two accesses to one chip
// back to back come too soon, a bus cycle anywhere else between them is
// enough, and the two chips of the board keep their own records.
TEST(RecoveryTime, AnAccessIsABusCycleOnTheEmulatedPc) {
    struct Case {
        std::vector<uint16_t> ports; // reads, in order
        uint64_t chip0, chip1;
    };
    for (Case c : {Case{{0x300, 0x301}, 1, 0}, Case{{0x300, 0x80, 0x301}, 0, 0},
                   Case{{0x300, 0x21, 0x302}, 0, 0}, Case{{0x300, 0x304, 0x300}, 0, 0},
                   Case{{0x306, 0x305, 0x80, 0x304}, 0, 1}}) {
        fresh();
        for (uint16_t p : c.ports)
            io_in(p);
        EXPECT_EQ(pc.board.chip(0).too_soon_count(), c.chip0) << c.ports.size();
        EXPECT_EQ(pc.board.chip(2).too_soon_count(), c.chip1) << c.ports.size();
    }
}

// The program's every access sequence, on both chips, leaves the record
// empty: opening with the board check, receiving (with errors, and a flood
// that takes the bounded drain and the re-raised edge), sending, RTS, the
// log, the shell and closing.
TEST(RecoveryTime, NoAccessOfTheProgramComesTooSoon) {
    for (int port : {0, 3}) {
        fresh("port" + std::to_string(port) + "=none");
        unlink((pc.dos.cwd + "/LOGFILE.TXT").c_str());
        headless::stand_in(pc, 50 * ms);
        keys_at(ready, {alt('l'), alt('t')});
        receive_at(ready + 10 * ms, port, "ab\x07");
        receive_at(ready + 20 * ms, port, "p", emu::rx_parity);
        receive_at(ready + 30 * ms, port, std::string(200, 'f'));
        type_at(ready + 40 * ms, "typed");
        keys_at(ready + 300 * ms, {alt('d'), alt('t'), alt('l')});
        quit_at(ready + 500 * ms);
        ASSERT_EQ(run("300 5 " + std::to_string(port) + " 1228800 n 8 1"), Outcome::exited)
            << pc.fault_text;
        int mie_off = 0; // WR9 written 00h: the handler's MIE off
        auto trace = board_trace();
        for (size_t i = 0; i + 1 < trace.size(); ++i)
            mie_off += trace[i].write && trace[i].value == 9 && trace[i + 1].write &&
                       trace[i + 1].value == 0x00;
        for (int chip : {0, 2}) {
            const auto &z = pc.board.chip(chip);
            EXPECT_EQ(z.too_soon_count(), 0u)
                << "port " << port << ", chip " << chip / 2 << ": first at "
                << (z.too_soon().empty() ? 0 : z.too_soon()[0].start) << " ns, "
                << (z.too_soon().empty() ? 0 : z.too_soon()[0].gap) << " ns after the last";
        }
        EXPECT_GT(mie_off, 0) << "the flood took the re-raised edge";
        EXPECT_NE(sent(port).find("typed"), std::string::npos) << sent(port);
    }
}

// A continuous flood at the top rate, faster than the emulated PC takes
// characters: the handler takes a few per interrupt and raises the edge
// again, so the keyboard loop still runs. Alt-X typed mid-flood ends the
// program within a second, and reception kept going until then: the pane
// still moving just before it, the capture holding a good share of what
// came, in order, none twice (the chip itself loses what overruns it).
TEST(Drain, AltXEndsAContinuousFloodAtTheTopRate) {
    fresh("port0=none");
    std::string log = pc.dos.cwd + "/LOGFILE.TXT";
    unlink(log.c_str());
    // Four seconds of characters at 1228800 bit/s, 8N1: 8.14 us apart, each
    // one more than the last modulo 90.
    std::string flood;
    for (int i = 0; i < 500'000; ++i)
        flood += (char)(' ' + i % 90);
    keys_at(ready, {alt('l')});
    receive_at(ready + 10 * ms, 0, flood);
    int64_t alt_x = ready + 1000 * ms;
    Video before, last;
    pc.at(alt_x - 50 * ms, [&] { before = pc.video; });
    pc.at(alt_x - 1 * ms, [&] { last = pc.video; });
    quit_at(alt_x);
    ASSERT_EQ(run("300 5 0 1228800 n 8 1"), Outcome::exited) << pc.fault_text;
    EXPECT_LT(pc.now, alt_x + 1000 * ms) << "ended " << (pc.now - alt_x) / ms << " ms after Alt-X";
    EXPECT_NE(text(before), text(last)) << "reception stalled";

    std::string got = slurp(log);
    int64_t arrived = (pc.now - ready - 10 * ms) / 8138;
    int64_t until_alt_x = (alt_x - ready - 10 * ms) / 8138;
    EXPECT_GT((int64_t)got.size(), until_alt_x / 4);
    int64_t span = 0, twice = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        int d = ((uint8_t)got[i] - (uint8_t)got[i - 1] + 90) % 90;
        twice += d == 0;
        span += d;
    }
    EXPECT_EQ(twice, 0);
    EXPECT_LE(span, arrived);
}

} // namespace

namespace {

// One received character, with nothing else going on, costs the bus the
// chip's accesses and the two EOIs, each chip access with its bus pause.
TEST(Drain, AReceivedCharacterCostsTheChipAndTheEoisOnly) {
    fresh("port0=none");
    size_t from = 0;
    pc.at(ready, [&] { from = pc.trace.size(); });
    receive_at(ready, 0, "a");
    size_t to = 0;
    pc.at(ready + 5 * ms, [&] { to = pc.trace.size(); });
    snapshot_at(ready + 5 * ms);
    quit_at(ready + 6 * ms);
    ASSERT_EQ(run("300 5 0 9600 n 8 1"), Outcome::exited);
    int chip = 0, eoi = 0, pause = 0, other = 0;
    for (size_t i = from; i < to; ++i) {
        const PortAccess &a = pc.trace[i];
        if ((uint16_t)(a.port - 0x300) < 8)
            ++chip;
        else if (a.port == 0x80)
            ++pause;
        else if ((a.port == 0x20 || a.port == 0xA0) && a.write && a.value == 0x20)
            ++eoi;
        else
            ++other;
    }
    EXPECT_EQ(row(2, 2, 2, snap), "a");
    EXPECT_LE(chip + eoi, 12);
    EXPECT_EQ(eoi, 2);
    EXPECT_EQ(pause, chip);
    EXPECT_EQ(other, 0);
}

} // namespace

// ---- The PC's own devices on the native program's bus: the same PC the
// .COM meets, so its ports answer here as they do there.

uint16_t latched_count() {
    emu::io_out(0x43, 0x00); // latch channel 0
    uint8_t lo = emu::io_in(0x40);
    return (uint16_t)(lo | emu::io_in(0x40) << 8);
}

struct DevicesSeen {
    uint16_t count_step = 0;      // channel 0's count over 1 ms (mode 3: 2 a clock)
    bool refresh_toggled = false; // 61h bit 4 within 30 us
    bool retrace_seen = false;    // 3DAh bit 3 within a frame
    int cursor_after = -1;        // the CRTC's cursor registers written through 3D4h/3D5h
} seen;

int probe_devices() {
    uint16_t before = latched_count();
    emu::wait_ms(1);
    seen.count_step = (uint16_t)(before - latched_count());
    uint8_t first = emu::io_in(0x61);
    for (int i = 0; i < 30 && !seen.refresh_toggled; ++i)
        seen.refresh_toggled = ((emu::io_in(0x61) ^ first) & 0x10) != 0;
    for (int i = 0; i < 20000 && !seen.retrace_seen; ++i)
        seen.retrace_seen = (emu::io_in(0x3DA) & 0x08) != 0;
    emu::io_out(0x3D4, 0x0E);
    emu::io_out(0x3D5, 0x00);
    emu::io_out(0x3D4, 0x0F);
    emu::io_out(0x3D5, 81);
    seen.cursor_after = pc.video.cursor;
    // A tone through channel 2 and the speaker gate, as the DOS build sounds it.
    emu::io_out(0x43, 0xB6);
    emu::io_out(0x42, (uint8_t)(1193182 / 1000));
    emu::io_out(0x42, (uint8_t)((1193182 / 1000) >> 8));
    emu::io_out(0x61, (uint8_t)(emu::io_in(0x61) | 3));
    emu::io_out(0x61, (uint8_t)(emu::io_in(0x61) & ~3));
    return 0;
}

TEST(PcDevices, TheNativeProgramsBusHasTheTimerTheSystemPortAndTheCrtc) {
    fresh("port0=none");
    seen = DevicesSeen{};
    ASSERT_EQ(pc.run({}, probe_devices), Outcome::exited) << pc.fault_text;
    EXPECT_NEAR(seen.count_step, 2 * 1193, 20);
    EXPECT_TRUE(seen.refresh_toggled);
    EXPECT_TRUE(seen.retrace_seen);
    EXPECT_EQ(seen.cursor_after, 81);
    EXPECT_EQ(pc.floating_reads, 0u) << "a PC device's port read as nothing";
    ASSERT_GE(pc.speaker.size(), 2u);
    EXPECT_EQ(pc.speaker[pc.speaker.size() - 2].hz, 1000);
    EXPECT_EQ(pc.speaker.back().hz, 0);
}

// The BIOS's timer tick reaches a program's INT 1Ch and the tick count on the
// native build too: one PC, one BIOS.
int ticks_seen = 0;
void on_tick() {
    ++ticks_seen;
}
int count_ticks() {
    emu::vec_set(0x1C, emu::vec_entry(on_tick));
    emu::wait_ms(550);
    return 0;
}

TEST(PcDevices, TheBiosTickRunsAtEighteenPointTwoHertzOnTheNativeBuild) {
    fresh("port0=none");
    ticks_seen = 0;
    ASSERT_EQ(pc.run({}, count_ticks), Outcome::exited) << pc.fault_text;
    EXPECT_EQ(ticks_seen, 10); // 550 ms at 54.9 ms a tick
    uint32_t count;
    std::memcpy(&count, pc.memory() + 0x46C, 4);
    EXPECT_EQ(count, 10u);
}
