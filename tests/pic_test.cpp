// The 8259 pair, the CPU's interrupt flag, the BIOS's default handlers,
// and the edge-triggered stall that a receive handler taking
// one character per interrupt runs into on this board.
#include <gtest/gtest.h>

#include <vector>

#include "tests/bios_cases.h"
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

// ---- initialisation and commands, at register level

// Initialisation words on the master, then a request on IR 3: where its
// vector comes from and what the ICWs left behind.
TEST(Pic, InitialisationWords) {
    const struct {
        const char *name;
        std::vector<uint8_t> icws; // ICW1 to port 0x20, the rest to 0x21
        uint8_t vector;
        bool aeoi;
    } cases[] = {
        {"as the BIOS: cascade, ICW4", {0x11, 0x08, 0x04, 0x01}, 0x0B, false},
        {"ICW2's low bits ignored", {0x11, 0x0D, 0x04, 0x01}, 0x0B, false},
        {"single: no ICW3", {0x13, 0x50, 0x01}, 0x53, false},
        {"automatic EOI", {0x11, 0x08, 0x04, 0x03}, 0x0B, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pic pic;
        pic.reset();
        pic.write(0x21, 0x55);
        pic.set_line(3, true);
        pic.write(0x20, 0x0B);
        pic.write(0x20, c.icws[0]);
        EXPECT_EQ(pic.read(0x21), 0x00) << "ICW1 clears the mask";
        EXPECT_FALSE(pic.intr()) << "nothing while the words are being written";
        for (size_t i = 1; i < c.icws.size(); ++i)
            pic.write(0x21, c.icws[i]);
        EXPECT_EQ(pic.read(0x20), 0x00) << "the IRR is read after ICW1, and the edge was reset";
        pic.write(0x21, 0x00);
        EXPECT_EQ(pic.mask(false), 0x00) << "the next 0x21 write is the mask again";
        pic.set_line(3, false);
        pic.set_line(3, true);
        EXPECT_EQ(pic.read(0x20), 0x08);
        ASSERT_TRUE(pic.intr());
        EXPECT_EQ(pic.acknowledge(), c.vector);
        EXPECT_EQ(pic.in_service(false), c.aeoi ? 0x00 : 0x08);
    }
}

// ICW1 bit 3: level-triggered, a line still high after the end of interrupt
// asks again; edge-triggered it needs a new rising edge.
TEST(Pic, LevelOrEdgeTriggered) {
    for (bool level : {false, true}) {
        SCOPED_TRACE(level ? "level" : "edge");
        Pic pic;
        pic.reset();
        for (uint8_t v :
             {uint8_t(level ? 0x19 : 0x11), uint8_t(0x08), uint8_t(0x04), uint8_t(0x01)})
            pic.write(v & 0x10 ? 0x20 : 0x21, v);
        pic.write(0x21, 0x00);
        pic.set_line(5, true);
        EXPECT_EQ(pic.acknowledge(), 0x0D);
        pic.write(0x20, 0x20);
        EXPECT_EQ(pic.intr(), level);
        pic.set_line(5, false);
        EXPECT_FALSE(pic.intr());
    }
}

// Every OCW2 from the same start: IR 3, then IR 1 nested above it, in
// service. Then requests on two lines show the priority left behind (IR 2
// is the cascade, no line of its own).
TEST(Pic, Ocw2EndsAndRotations) {
    const struct {
        const char *name;
        uint8_t ocw2;
        uint8_t isr; // after the command
        int line_a, line_b;
        uint8_t vector; // the one of the two delivered first, 0 none
    } cases[] = {
        {"non-specific EOI ends the highest", 0x20, 0x08, 0, 5, 0x08},
        {"specific EOI of level 3", 0x63, 0x02, 0, 5, 0x08},
        {"specific EOI of a level not in service", 0x65, 0x0A, 0, 5, 0x08},
        {"rotate on non-specific EOI: 1 becomes lowest", 0xA0, 0x08, 0, 5, 0x0D},
        {"rotate on specific EOI 3: 3 lowest, 4 highest", 0xE3, 0x02, 0, 5, 0x0D},
        {"set priority: 4 lowest", 0xC4, 0x0A, 0, 6, 0x0E},
        {"no operation", 0x40, 0x0A, 0, 5, 0x08},
        {"an OCW3 is no EOI", 0x0B, 0x0A, 0, 5, 0x08},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pic pic;
        pic.reset();
        pic.write(0x21, 0x00);
        pic.set_line(3, true);
        ASSERT_EQ(pic.acknowledge(), 0x0B);
        pic.set_line(1, true);
        ASSERT_EQ(pic.acknowledge(), 0x09);
        pic.write(0x20, c.ocw2);
        EXPECT_EQ(pic.in_service(false), c.isr);
        // End what is still in service without rotating (specific EOIs).
        pic.set_line(c.line_a, true);
        pic.set_line(c.line_b, true);
        for (int level = 0; level < 8; ++level)
            if (c.isr >> level & 1) pic.write(0x20, uint8_t(0x60 | level));
        ASSERT_TRUE(pic.intr());
        EXPECT_EQ(pic.acknowledge(), c.vector);
    }
}

TEST(Pic, RotateInAutomaticEoiMode) {
    for (bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "0x80: rotate" : "0x00: no rotation");
        Pic pic;
        pic.reset();
        for (uint8_t v : {0x11, 0x08, 0x04, 0x03})
            pic.write(v == 0x11 ? 0x20 : 0x21, v);
        pic.write(0x20, rotate ? 0x80 : 0x00);
        pic.set_line(1, true);
        EXPECT_EQ(pic.acknowledge(), 0x09);
        EXPECT_EQ(pic.in_service(false), 0x00);
        pic.set_line(0, true);
        pic.set_line(5, true);
        // Rotated, 1 is the lowest and 0 ranks below 5.
        EXPECT_EQ(pic.acknowledge(), rotate ? 0x0D : 0x08);
    }
}

// OCW3: which register port 0x20 reads (kept until changed), the poll, and
// special mask mode, where a level in service and masked holds off nothing.
TEST(Pic, Ocw3ReadPollAndSpecialMask) {
    Pic pic;
    pic.reset();
    pic.write(0x21, 0x00);
    pic.set_line(4, true);
    pic.set_line(6, true);
    EXPECT_EQ(pic.read(0x20), 0x50) << "IRR after initialisation";
    pic.write(0x20, 0x0B);
    EXPECT_EQ(pic.read(0x20), 0x00);
    EXPECT_EQ(pic.acknowledge(), 0x0C);
    EXPECT_EQ(pic.read(0x20), 0x10) << "the ISR, read again";
    EXPECT_EQ(pic.read(0x20), 0x10);
    pic.write(0x20, 0x0A);
    EXPECT_EQ(pic.read(0x20), 0x40);
    // Poll: the next read is the highest request with bit 7, and takes it
    // in service as an acknowledge would; then the chosen register again.
    pic.write(0x20, 0x20);
    pic.write(0x20, 0x0C);
    EXPECT_EQ(pic.read(0x20), 0x86);
    EXPECT_EQ(pic.in_service(false), 0x40);
    EXPECT_EQ(pic.read(0x20), 0x00) << "IRR, nothing requested";
    pic.write(0x20, 0x0C);
    EXPECT_EQ(pic.read(0x20), 0x00) << "poll with nothing to give";

    // Level 6 in service holds off 7; masked in special mask mode it does not.
    pic.set_line(7, true);
    EXPECT_FALSE(pic.intr());
    pic.write(0x21, 0x40);
    EXPECT_FALSE(pic.intr()) << "masking alone is not enough";
    pic.write(0x20, 0x68);
    ASSERT_TRUE(pic.intr());
    EXPECT_EQ(pic.acknowledge(), 0x0F);
    EXPECT_EQ(pic.in_service(false), 0xC0);
    pic.write(0x20, 0x67);
    pic.set_line(7, false);
    pic.set_line(7, true);
    pic.write(0x20, 0x48);
    EXPECT_FALSE(pic.intr()) << "special mask off: 6 in service holds 7 off again";
}

// A request that goes away before the acknowledge is IR 7's vector, with
// nothing in service; through the cascade, the master's IR 7.
TEST(Pic, SpuriousInterrupt) {
    for (int irq : {5, 10}) {
        SCOPED_TRACE(irq);
        Pic pic;
        pic.reset();
        pic.write(0x21, 0x00);
        pic.write(0xA1, 0x00);
        pic.set_line(irq, true);
        ASSERT_TRUE(pic.intr());
        pic.set_line(irq, false);
        EXPECT_EQ(pic.acknowledge(), 0x0F);
        EXPECT_EQ(pic.in_service(false), 0x00);
        EXPECT_EQ(pic.in_service(true), 0x00);
    }
}

// ---- the CPU's interrupt flag and the BIOS's defaults, on the PC

int handled = 0;
void counting_handler() {
    ++handled;
    io_out(0x20, 0x20);
}

void boot_with_counter() {
    pc.board_config = BoardConfig{};
    pc.virtual_time = true;
    pc.terminal = nullptr;
    pc.boot();
    handled = 0;
    for (uint8_t v : {0x0D, 0x0E})
        vec_set(v, vec_entry(counting_handler));
    io_out(0x21, 0x00);
}

// Each platform call is one instruction: STI lets an interrupt in only after
// the one that follows it; IRET restores the flag at once.
TEST(Cpu, StiWaitsForTheNextInstruction) {
    boot_with_counter();
    cpu_cli();
    pc.pic.set_line(5, true);
    io_in(0x80);
    EXPECT_EQ(handled, 0) << "interrupts off";
    cpu_sti();
    cpu_cli();
    EXPECT_EQ(handled, 0) << "STI; CLI lets none in";
    cpu_sti();
    io_in(0x80);
    EXPECT_EQ(handled, 0) << "not at the boundary right after STI";
    io_in(0x80);
    EXPECT_EQ(handled, 1) << "after the instruction that follows it";

    // STI with the flag already set delays nothing.
    cpu_sti();
    pc.pic.set_line(5, false);
    pc.pic.set_line(5, true);
    io_in(0x80);
    EXPECT_EQ(handled, 2);

    // Two requests: the second comes in right after the first one's IRET.
    cpu_cli();
    pc.pic.set_line(5, false);
    pc.pic.set_line(5, true);
    pc.pic.set_line(6, true);
    cpu_sti();
    io_in(0x80);
    EXPECT_EQ(handled, 2);
    io_in(0x80);
    EXPECT_EQ(handled, 4);
}

// A request the program's own port write lets through (an unmask, an EOI
// that ends what held a lower level off) comes in at the very next boundary,
// as it would after the OUT instruction, and not before.
TEST(Cpu, ARequestLetThroughByAWriteComesAtTheNextBoundary) {
    struct Case {
        const char *name;
        void (*hold_off)(); // with interrupts on: IRQ 6 requested and held off
        uint16_t port;      // the write that lets it through
        uint8_t value;
    };
    const Case cases[] = {
        {"unmasked", [] { io_out(0x21, 0x40); }, 0x21, 0x00},
        {"ended the level in service above it",
         [] {
             pc.pic.set_line(5, true);
             ASSERT_EQ(pc.pic.acknowledge(), 0x0D); // IRQ 5 in service, its handler not run
         },
         0x20, 0x20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        boot_with_counter();
        cpu_cli();
        c.hold_off();
        pc.pic.set_line(6, true);
        cpu_sti();
        io_in(0x80);
        io_in(0x80);
        EXPECT_EQ(handled, 0) << "held off";
        io_out(c.port, c.value);
        EXPECT_EQ(handled, 0) << "not inside the write";
        io_in(0x80);
        EXPECT_EQ(handled, 1) << "at the boundary after it";
        io_in(0x80);
        EXPECT_EQ(handled, 1) << "once";
    }
}

// The AT BIOS's defaults for the hardware interrupts (tests/bios_cases.h).
TEST(Bios, DefaultHandlersOfHardwareInterrupts) {
    for (const auto &c : bios_default_cases) {
        SCOPED_TRACE(c.name);
        pc.board_config = BoardConfig{};
        pc.virtual_time = true;
        pc.terminal = nullptr;
        pc.boot();
        handled = 0;
        if (c.hook_0a) vec_set(0x0A, vec_entry(counting_handler));
        io_out(0x21, 0x00);
        io_out(0xA1, 0x00);
        pc.pic.set_line(c.irq, true);
        io_in(0x80);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(pc.pic.in_service(false), 0x00) << "ended at the master";
        EXPECT_EQ(pc.pic.in_service(true), 0x00) << "ended at the slave";
        EXPECT_EQ(pc.pic.mask(false), c.master_mask);
        EXPECT_EQ(pc.pic.mask(true), c.slave_mask);
        EXPECT_EQ(pc.outcome, Outcome::running);
        pc.pic.set_line(c.irq, false);
    }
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
