// The 8259 pair, and the edge-triggered stall that a receive handler taking
// one character per interrupt runs into on this board.
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/bridge.h"
#include "platform/linux/machine.h"
#include "devices/pic.h"
#include "tests/scenario.h"

using namespace emu;

namespace {

TEST(Pic, EdgeLatchesAndMaskDefersDelivery) {
    Pic pic;
    pic.reset();
    pic.write(0x21, 0xFF); // everything masked
    pic.set_line(5, true);
    EXPECT_FALSE(pic.intr()) << "masked";
    EXPECT_EQ(pic.requests(false), 0x20) << "but the edge is latched";
    pic.write(0x21, 0xDF);
    ASSERT_TRUE(pic.intr());
    EXPECT_EQ(pic.acknowledge(), 0x0D);
    EXPECT_FALSE(pic.intr()) << "in service";
    pic.write(0x20, 0x20);
    EXPECT_FALSE(pic.intr()) << "the line is still high: no new edge, no new interrupt";
    pic.set_line(5, false);
    pic.set_line(5, true);
    EXPECT_TRUE(pic.intr()) << "a new edge";
}

TEST(Pic, RequestWithdrawnWhenTheLineFallsFirst) {
    Pic pic;
    pic.reset();
    pic.write(0x21, 0xFF);
    pic.set_line(5, true);
    pic.set_line(5, false);
    pic.write(0x21, 0x00);
    EXPECT_FALSE(pic.intr());
}

TEST(Pic, FullyNestedPriorityAndTheCascade) {
    Pic pic;
    pic.reset();
    pic.write(0x21, 0x00);
    pic.write(0xA1, 0x00);
    pic.set_line(5, true);
    pic.set_line(10, true);
    EXPECT_EQ(pic.acknowledge(), 0x72) << "IRQ 10 ranks at the master's input 2, above IRQ 5";
    EXPECT_EQ(pic.in_service(false), 0x04);
    EXPECT_EQ(pic.in_service(true), 0x04);
    EXPECT_FALSE(pic.intr()) << "IRQ 5 waits below what is in service";
    pic.write(0xA0, 0x20);
    EXPECT_FALSE(pic.intr()) << "the master still has input 2 in service";
    pic.write(0x20, 0x20);
    ASSERT_TRUE(pic.intr());
    EXPECT_EQ(pic.acknowledge(), 0x0D);
}

TEST(Pic, MaskRegistersReadBack) {
    Pic pic;
    pic.reset();
    EXPECT_EQ(pic.read(0x21), Pic::boot_mask_master);
    EXPECT_EQ(pic.read(0xA1), Pic::boot_mask_slave);
    pic.write(0xA1, 0x5A);
    EXPECT_EQ(pic.read(0xA1), 0x5A);
}

// ---- the board, the 8259 and a handler, without the program

std::vector<uint8_t> taken;
bool drain = false;

// Port 0 (chip 1, channel A): control 0x302, data 0x303, RR3 through 0x302.
void handler() {
    do {
        uint8_t rr0 = io_in(0x302);
        io_out(0x302, 3);
        if (!(io_in(0x302) & 0x20)) break;
        if (rr0 & 1) taken.push_back(io_in(0x303));
    } while (drain);
    io_out(0x20, 0x20);
    io_out(0xA0, 0x20);
}

void program_port0() {
    scenario::program_channel(0x302);
    vec_set(0x0D, vec_entry(handler));
    io_out(0x21, io_in(0x21) & 0xDF);
}

TEST(EdgeTriggered, OneCharacterPerInterruptStallsForGood) {
    for (bool drained : {false, true}) {
        pc.board_config = BoardConfig{};
        pc.board_config.cable[0] = Cable::none;
        pc.virtual_time = true;
        pc.terminal = nullptr;
        pc.boot();
        taken.clear();
        drain = drained;
        program_port0();
        // Two characters complete before the handler has run once.
        pc.board.arrive(0, 'a');
        pc.board.arrive(0, 'b');
        pc.pass(1'000'000);
        pc.board.feed(0, {'c', 'd', 'e'});
        pc.pass(10'000'000);
        if (drained)
            EXPECT_EQ(std::string(taken.begin(), taken.end()), "abcde");
        else
            EXPECT_EQ(std::string(taken.begin(), taken.end()), "a")
                << "the chip's output never fell, so the 8259 never saw another edge";
    }
}

} // namespace
