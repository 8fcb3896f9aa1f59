// The screen: frame, panes with their own cursors and colours, and the
// terminal working both ways through the transmitter and the receive interrupt.
#include "tests/names.h"
#include "tests/scenario.h"

using namespace scenario;

namespace {

const char *const example = "300 5 0 9600 n 8 1";

// Runs the example with `setup` scheduling input, and keeps the screen as it
// was at `look` (before Alt-X clears it).
void run_and_look(int64_t look, const char *args = example) {
    snapshot_at(look);
    quit_at(look + 1 * ms);
    ASSERT_EQ(run(args), Outcome::exited);
}

TEST(Frame, EveryCellAsTheTableGivesIt) {
    fresh();
    run_and_look(ready);
    for (int y = 1; y <= 25; ++y) {
        EXPECT_EQ(row(y, 1, 80, snap), frame_row(y)) << "row " << y;
        for (int x = 1; x <= 80; ++x)
            ASSERT_EQ(attr(x, y, snap), y <= 23 ? cyan : grey) << "colour at " << x << "," << y;
    }
}

TEST(Frame, KeepsTheStartUpBackground) {
    fresh();
    pc.start_cell = 0x9F20; // blinking white on blue under the cursor
    pc.boot();
    run_and_look(ready);
    EXPECT_EQ(attr(1, 1, snap), 0x13) << "cyan on blue, blink cleared";
    EXPECT_EQ(attr(5, 24, snap), 0x1F) << "the clear uses the start-up colours";
}

struct PaneCase {
    const char *name;
    std::string received, typed;
    // Cells expected afterwards: column, row, character.
    std::vector<std::tuple<int, int, char>> cells;
};
void PrintTo(const PaneCase &c, std::ostream *os) {
    *os << c.name;
}

class Panes : public ::testing::TestWithParam<PaneCase> {};

TEST_P(Panes, CharactersLandWhereTheRulesPutThem) {
    const PaneCase &c = GetParam();
    fresh("port0=none");
    if (!c.received.empty()) receive_at(ready, 0, c.received);
    if (!c.typed.empty()) type_at(ready, c.typed);
    run_and_look(ready + 3000 * ms);
    for (auto [x, y, want] : c.cells)
        EXPECT_EQ((char)ch(x, y, snap), want) << c.name << " at " << x << "," << y;
    // The frame and the separator are never touched by pane output.
    for (int y : {1, 16, 23})
        EXPECT_EQ(row(y, 1, 80, snap), frame_row(y)) << c.name;
    for (int y = 2; y <= 22; ++y) {
        if (y == 16) continue;
        EXPECT_EQ(ch(1, y, snap), 0xB3) << c.name;
        EXPECT_EQ(ch(80, y, snap), 0xB3) << c.name;
    }
}

std::string line78(char c) {
    return std::string(78, c);
}

std::string lines(int n, char end) {
    std::string s;
    for (int i = 1; i <= n; ++i)
        s += std::string(1, (char)('A' + i - 1)) + end;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Panes,
    ::testing::Values(
        PaneCase{"first of each pane at its top-left", "R", "T", {{2, 2, 'R'}, {2, 17, 'T'}}},
        PaneCase{"78th wraps at once", line78('x') + "y", "", {{79, 2, 'x'}, {2, 3, 'y'}}},
        PaneCase{
            "78 then CR leaves an empty row", line78('x') + "\ry", "", {{2, 3, ' '}, {2, 4, 'y'}}},
        PaneCase{"CR adds LF", "ab\rc", "ab\rc", {{2, 3, 'c'}, {2, 18, 'c'}}},
        PaneCase{"lone LF keeps the column", "ab\nc", "", {{4, 3, 'c'}, {2, 3, ' '}}},
        PaneCase{"BS moves left, erasing nothing", "ab\b\bc", "", {{2, 2, 'c'}, {3, 2, 'b'}}},
        PaneCase{"BS at the left edge does nothing", "\bz", "\bz", {{2, 2, 'z'}, {2, 17, 'z'}}},
        PaneCase{"BEL leaves no cell", "\ab", "", {{2, 2, 'b'}}},
        PaneCase{"0 shows blank",
                 std::string("\0k", 2),
                 std::string("\0k", 2),
                 {{2, 2, '\0'}, {3, 2, 'k'}, {2, 17, '\0'}, {3, 17, 'k'}}},
        // The 14th line's CR scrolls the receive pane: line A is gone, N on row 14.
        PaneCase{"receive pane scrolls alone",
                 lines(14, '\r') + "o",
                 "t",
                 {{2, 2, 'B'}, {2, 14, 'N'}, {2, 15, 'o'}, {2, 17, 't'}}},
        // The 6th echoed line's Enter scrolls the transmit pane; the 7th is on row 22.
        PaneCase{"transmit pane scrolls alone",
                 "r",
                 lines(6, '\r') + "g",
                 {{2, 17, 'B'}, {2, 21, 'F'}, {2, 22, 'g'}, {2, 2, 'r'}, {2, 3, ' '}}}),
    [](const auto &info) {
        std::string n = info.param.name;
        for (char &c : n)
            if (!isalnum((unsigned char)c)) c = '_';
        return n;
    });

TEST(Panes, BellSoundsForAReceivedBel) {
    fresh("port0=none");
    receive_at(ready, 0, "\a");
    run_and_look(ready + 10 * ms);
    EXPECT_EQ(beeps(-1), 1);
}

// Outside tests the speaker's list is not a record: a peer's BEL flood
// leaves it holding the last bell and the last tone switched, no more.
TEST(Panes, ABelFloodLeavesTheUnrecordedSpeakerSmall) {
    fresh("port0=none");
    pc.record_speaker = false;
    receive_at(ready, 0, std::string(3000, '\a'));
    size_t most = 0;
    for (int t = 0; t < 40; ++t)
        pc.at(ready + t * 100 * ms, [&] { most = std::max(most, pc.speaker.size()); });
    run_and_look(ready + 4000 * ms);
    EXPECT_LE(most, 2u);
    ASSERT_FALSE(pc.speaker.empty());
    EXPECT_EQ(pc.speaker.back().hz, -1) << "the last bell kept";
}

TEST(Colours, ReceivedRedEchoFollowsTheIndicatorUntilSomethingArrives) {
    fresh("port0=none");
    type_at(ready, "a");                  // grey: the frame left grey
    keys_at(ready + 10 * ms, {alt('t')}); // RTS on: separator red, its 0 byte echoes red
    type_at(ready + 20 * ms, "b");        // red
    receive_at(ready + 30 * ms, 0, "R");  // received: red, leaves grey
    type_at(ready + 40 * ms, "c");        // grey again
    keys_at(ready + 50 * ms, {alt('t')}); // RTS off: green
    type_at(ready + 60 * ms, "d");        // green
    Video before_first_t;
    pc.at(ready + 5 * ms, [&] { before_first_t = pc.video; });
    run_and_look(ready + 100 * ms);
    EXPECT_EQ(attr(2, 16, before_first_t), cyan) << "cyan until the first Alt-T";
    EXPECT_EQ(attr(2, 17, snap), grey);
    EXPECT_EQ(attr(3, 17, snap), light_red) << "Alt-T's own 0 byte";
    EXPECT_EQ(attr(4, 17, snap), light_red);
    EXPECT_EQ(attr(2, 2, snap), light_red);
    EXPECT_EQ(attr(5, 17, snap), grey);
    EXPECT_EQ((char)ch(7, 17, snap), 'd');
    EXPECT_EQ(attr(7, 17, snap), light_green);
    for (int x = 2; x <= 79; ++x)
        ASSERT_EQ(attr(x, 16, snap), light_green) << x;
    EXPECT_EQ(attr(1, 16, snap), cyan) << "the corners stay";
    EXPECT_EQ(attr(80, 16, snap), cyan);
}

TEST(Loopback, TypedCharactersComeBackInRed) {
    fresh();
    type_at(ready, "hi\r");
    run_and_look(ready + 50 * ms);
    EXPECT_EQ(row(17, 2, 3, snap), "hi");
    EXPECT_EQ(row(2, 2, 3, snap), "hi");
    EXPECT_EQ(attr(2, 2, snap), light_red);
    EXPECT_EQ(attr(2, 17, snap), grey);
    EXPECT_EQ(cursor(snap).second, 3) << "the CR came back and moved the receive pane on";
}

// ---- the transmitter

TEST(Transmitter, BusyLeavesQueuePaneAndChipAlone) {
    fresh("port0=none");
    type_at(ready, "abc"); // at 38 bit/s: a shifts, b waits in the chip, c waits in the queue
    Video busy;
    size_t data_writes_busy = 0;
    pc.at(ready + 100 * ms, [&] {
        busy = pc.video;
        for (auto &a : pc.trace)
            data_writes_busy += a.write && a.port == 0x303;
    });
    run_and_look(ready + 400 * ms, "300 5 0 38 n 8 1");
    EXPECT_EQ(row(17, 2, 4, busy), std::string("ab ")) << "c not echoed while the chip is busy";
    EXPECT_EQ(data_writes_busy, 2u);
    EXPECT_EQ(row(17, 2, 4, snap), "abc") << "and sent once it is free";
}

TEST(Transmitter, SendsExactlyWhatWasTypedAndEchoesFirst) {
    fresh("port0=none");
    type_at(ready, std::string("a\r\0z", 4));
    run_and_look(ready + 50 * ms);
    pc.board.advance(pc.now + 50 * ms);
    EXPECT_EQ(sent(0).substr(0, 4), std::string("a\r\0z", 4)) << "no LF added, 0 sent";
    uint64_t write_call = 0;
    for (auto &a : pc.trace)
        if (a.write && a.port == 0x303 && a.value == 'a') write_call = a.call;
    ASSERT_NE(write_call, 0u);

    // The same run again, looking at the screen just before that write: the
    // echo is already there, and the cursor just after it.
    fresh("port0=none");
    type_at(ready, std::string("a\r\0z", 4));
    Video at_write;
    int cursor_at_write = -1;
    pc.at_call(write_call, [&] {
        at_write = pc.video;
        cursor_at_write = pc.crtc.cursor();
    });
    run_and_look(ready + 50 * ms);
    EXPECT_EQ((char)ch(2, 17, at_write), 'a');
    EXPECT_EQ(cursor_at_write, (17 - 1) * 80 + (3 - 1)) << "row 17, column 3";
}

// ---- the receive interrupt

TEST(Receive, ParityErrorIsShownThenReset) {
    fresh("port0=none");
    receive_at(ready, 0, "P", rx_parity);
    receive_at(ready + 10 * ms, 0, "q");
    run_and_look(ready + 20 * ms, "300 5 0 9600 e 8 1");
    EXPECT_EQ(row(2, 2, 3, snap), "Pq");
    auto trace = board_trace();
    size_t data_read = 0;
    for (size_t i = 0; i < trace.size(); ++i)
        if (!trace[i].write && trace[i].port == 0x303 && trace[i].value == 'P') data_read = i;
    ASSERT_NE(data_read, 0u);
    // After the character: the error reset on the control port, before the end of interrupt.
    bool reset = false;
    for (size_t i = data_read; i < trace.size() && !reset; ++i)
        reset = trace[i].write && trace[i].port == 0x302 && trace[i].value == 0x30;
    EXPECT_TRUE(reset);
    EXPECT_EQ(pc.board.chip(0).rx_waiting(0), 0);
}

struct ChannelCase {
    int port;
    uint16_t rr3_port;
    uint8_t ip;
};
void PrintTo(const ChannelCase &c, std::ostream *os) {
    *os << "port " << c.port;
}

class ReceiveOn : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ReceiveOn, Rr3IsReadThroughChannelA) {
    auto [port, rr3_port, ip] = GetParam();
    fresh("port" + std::to_string(port) + "=none");
    receive_at(ready, port, "x");
    run_and_look(ready + 10 * ms, ("300 5 " + std::to_string(port) + " 9600 n 8 1").c_str());
    EXPECT_EQ((char)ch(2, 2, snap), 'x');
    auto trace = board_trace();
    bool seen = false;
    for (size_t i = 0; i + 1 < trace.size(); ++i)
        if (trace[i].write && trace[i].port == rr3_port && trace[i].value == 3 &&
            !trace[i + 1].write && trace[i + 1].port == rr3_port && trace[i + 1].value == ip)
            seen = true;
    EXPECT_TRUE(seen) << "RR3 with bit " << int(ip) << " through port " << std::hex << rr3_port;
}

INSTANTIATE_TEST_SUITE_P(
    FourPorts, ReceiveOn,
    ::testing::Values(ChannelCase{0, 0x302, 0x20}, ChannelCase{1, 0x302, 0x04},
                      ChannelCase{2, 0x306, 0x20}, ChannelCase{3, 0x306, 0x04}),
    names::by([](const ChannelCase &c) { return "Port" + std::to_string(c.port); }));

TEST(Receive, AnotherSourceOnTheLineIsAcknowledgedAndIgnored) {
    fresh("port0=none port2=none");
    // The second chip, programmed by someone else, raises the shared line.
    pc.at(ready, [] {
        program_channel(0x306, false);
        pc.board.arrive(2, 'Z');
    });
    size_t eois = 0;
    pc.at(ready + 5 * ms, [&] {
        for (auto &a : pc.trace)
            eois += a.write && (a.port == 0x20 || a.port == 0xA0) && a.value == 0x20;
        pc.board.read(0x307, pc.now); // its owner takes the character: the line falls
    });
    receive_at(ready + 10 * ms, 0, "m");
    run_and_look(ready + 20 * ms);
    EXPECT_EQ(eois, 2u) << "both 8259s, once";
    EXPECT_EQ((char)ch(2, 2, snap), 'm') << "nothing shown for it; ours still arrives";
    EXPECT_EQ((char)ch(3, 2, snap), ' ');
}

TEST(Receive, SecondControllerIrqLeavesTheCascadeAlone) {
    fresh("irq=10 port0=none");
    uint8_t master = 0, slave = 0;
    pc.at(ready, [&] {
        master = pc.pic.mask(false);
        slave = pc.pic.mask(true);
    });
    receive_at(ready, 0, "s");
    run_and_look(ready + 10 * ms, "300 10 0 9600 n 8 1");
    EXPECT_EQ(master, Pic::boot_mask_master);
    EXPECT_EQ(slave, Pic::boot_mask_slave & 0xFB);
    EXPECT_EQ((char)ch(2, 2, snap), 's');
    EXPECT_EQ(pc.pic.mask(true), Pic::boot_mask_slave);
    EXPECT_EQ(pc.vector(0x72) >> 16, 0xF000u);
}

// Characters that arrive while the receive interrupt is held off wait in the
// chip's FIFO: three are all shown in order, a fourth overruns the newest.
TEST(Receive, HeldOffCharactersWaitInTheFifo) {
    for (int n : {3, 4}) {
        fresh("port0=none");
        // Inside the frame drawing the interrupt is held off.
        when_held_off(500 * ms, [n] {
            for (int i = 0; i < n; ++i)
                pc.board.arrive(0, (uint8_t)('1' + i));
        });
        run_and_look(ready);
        EXPECT_EQ(row(2, 2, 5, snap), n == 3 ? "123 " : "124 ") << n;
    }
}

} // namespace
