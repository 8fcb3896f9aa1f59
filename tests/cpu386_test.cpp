// The 386 PC itself, with small programs of its own (tests/com/): the clock
// each instruction and port access moves, the boundary at which an IRQ is
// taken, what each CPU class runs and faults on, the BIOS's timer tick and
// INT 1Ch chain, port 61h's refresh bit, the idle calls, INT 16h's wait, and
// a CPU that stops with a message on what a real one would crash on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/bios_cases.h"
#include "cpu386/decode.h"
#include "cpu386/pc386.h"

using namespace cpu386;

namespace {

constexpr int64_t ms = 1'000'000;

std::vector<uint8_t> program(const std::string &name) {
    std::ifstream f(std::string(TEST_COMS) + "/" + name + ".com", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

Pc386 &machine(const Profile &profile = profiles[1]) {
    static Pc386 m;
    m.virtual_time = true;
    m.profile = profile;
    m.time_limit = 10'000 * ms;
    m.board_config = emu::BoardConfig{};
    m.board_config.present = false;
    m.boot();
    return m;
}

class Profiles : public ::testing::TestWithParam<Profile> {};

TEST_P(Profiles, EachInstructionCostsTheProfilesTimeExactly) {
    Pc386 &m = machine(GetParam());
    ASSERT_EQ(m.run(program("exact"), {}), emu::Outcome::exited) << m.fault_text;
    EXPECT_EQ(m.exit_status, 0);
    EXPECT_EQ(m.instructions, 5004u)
        << "mov, 5000 loops, mov, int, and DOS's INT 22h at the terminate address";
    EXPECT_EQ(m.now, 5004 * GetParam().ns_per_instruction);
}

TEST_P(Profiles, RefreshBitTogglesEvery15085Nanoseconds) {
    Pc386 &m = machine(GetParam());
    ASSERT_EQ(m.run(program("refresh"), {}), emu::Outcome::exited) << m.fault_text;
    EXPECT_EQ(m.port_accesses, 2001u);
    EXPECT_EQ(m.bus_ns, 2001 * m.io_cost);
    EXPECT_NEAR(m.exit_status, (double)m.now / 15'085, 1.5);
    EXPECT_GT(m.exit_status, 100);
}

// The Z8530's record of accesses that come sooner than 4 PCLK after the
// previous one to the chip, on this PC's clock: back to back is too soon
// even for the slowest CPU, a bus cycle between is enough for the fastest.
TEST_P(Profiles, TheChipRecordsAnAccessThatComesTooSoon) {
    Pc386 &m = machine(GetParam());
    m.board_config = emu::BoardConfig{};
    m.boot();
    ASSERT_EQ(m.run(program("soon"), {}), emu::Outcome::exited) << m.fault_text;
    const emu::Z8530 &chip = m.board.chip(0);
    ASSERT_EQ(chip.too_soon_count(), 1u);
    EXPECT_EQ(chip.too_soon()[0].gap, 2 * GetParam().ns_per_instruction) << "INC and IN";
}

// A pending request is taken at the first boundary the CPU allows, not at
// the next port access or the end of a slice (tests/com/irqnow.S: the exit
// status is how many bytes late the handler was entered, 80h never).
TEST_P(Profiles, APendingIrqIsTakenAtTheFirstBoundaryAllowed) {
    const struct {
        const char *how;
        int status;
    } cases[] = {
        {"s", 0},    // after the one instruction STI shadows
        {"c", 0x80}, // STI; CLI lets none in
        {"p", 0},    // POPF: at once
        {"i", 0},    // IRET: at once, at its target
        {"o", 0},    // unmasked with IF set: after the OUT
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        Pc386 &m = machine(GetParam());
        m.pic.set_line(3, true);
        ASSERT_EQ(m.run(program("irqnow"), {c.how}), emu::Outcome::exited) << m.fault_text;
        EXPECT_EQ(m.exit_status, c.status);
    }
}

// A device's request raised at a moment in emulated time while the CPU runs
// with IF set is taken after the instruction executing then: the handler
// ends the run at once, so the count of instructions shows the boundary.
TEST_P(Profiles, ADeviceRequestIsTakenAfterTheInstructionItRoseIn) {
    const int64_t ns = GetParam().ns_per_instruction;
    Pc386 &probe = machine(GetParam());
    const int64_t io = 2 * probe.io_cost; // the loop's prologue has two port accesses
    const int64_t moments[] = {
        io + 1000 * ns,          // on a boundary
        io + 1000 * ns + ns / 2, // in the middle of an instruction
        io + 4321 * ns + 1,      // well past a slice of 2000
        ms + 3,                  // a millisecond in
    };
    for (int64_t t : moments) {
        SCOPED_TRACE(t);
        Pc386 &m = machine(GetParam());
        m.at(t, [&m] { m.pic.set_line(3, true); });
        ASSERT_EQ(m.run(program("irqat"), {}), emu::Outcome::exited) << m.fault_text;
        const uint64_t before = (uint64_t)((t - io + ns - 1) / ns);
        EXPECT_EQ(m.instructions, before + 3) << "the handler's two and DOS's one";
    }
}

// A request that a port access sets going (a byte written starts the
// transmitter; the buffer empties a character time later) is taken then,
// not when the PC's next event before the access would have come.
TEST_P(Profiles, ARequestAPortWriteSetsGoingIsTakenWhenItRises) {
    Pc386 &m = machine(GetParam());
    m.board_config = emu::BoardConfig{};
    m.boot();
    m.trace_ports = true;
    ASSERT_EQ(m.run(program("txirq"), {}), emu::Outcome::exited) << m.fault_text;
    int64_t written = -1; // when the first byte went to the chip
    for (const emu::PortAccess &a : m.trace)
        if (a.write && a.port == 0x303 && a.value == 'A') written = a.when;
    ASSERT_GE(written, 0);
    const int64_t character = 10 * 16 * 2 * 2 * 1'000'000'000LL / 4'915'200; // 130 us
    EXPECT_GT(m.now - written, character);
    EXPECT_LT(m.now - written, character + 5'000) << "taken " << m.now - written << " ns after";
}

// Stores past the library's code path (the call's return address on the
// stack) and stores over code: code patched after it ran, and the next
// instruction of the running block, run as written.
TEST_P(Profiles, CodeWrittenOverRunsAsWritten) {
    Pc386 &m = machine(GetParam());
    ASSERT_EQ(m.run(program("smc"), {}), emu::Outcome::exited) << m.fault_text;
    EXPECT_EQ(m.exit_status, 22) << "5: code ran as first translated";
    EXPECT_EQ(m.instructions, 39u) << "2, 5 rounds of 6, 6, and DOS's INT 22h: each counted once";
}

INSTANTIATE_TEST_SUITE_P(Cpus, Profiles, ::testing::ValuesIn(profiles), [](const auto &info) {
    std::string n = info.param.name;
    for (char &c : n)
        if (!isalnum((unsigned char)c)) c = '_';
    return n;
});

// What a program sees of the CPU class (tests/com/cpuclass.S): each
// profile's flags, opcodes, FPU and CPUID.
TEST(CpuClasses, EachProfileIsItsCpu) {
    enum { ran = 0, ud = 1 };
    const struct {
        const Profile &profile;
        int ac, id;
        int cpuid, bswap, cmpxchg, xadd, invd, wbinvd, invlpg, rdtsc, cmpxchg8b, cmov, fcmov;
        int fnstsw, int11_fpu;
    } cases[] = {
        {profiles[0], 0, 0, ud, ud, ud, ud, ud, ud, ud, ud, ud, ud, ran, 0x5A5A, 0},
        {profiles[1], 1, 0, ud, ran, ran, ran, ran, ran, ran, ud, ud, ud, ud, 0, 2},
        {profiles[2], 1, 1, ran, ran, ran, ran, ran, ran, ran, ran, ran, ud, ud, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile.name);
        Pc386 &m = machine(c.profile);
        ASSERT_EQ(m.run(program("cpuclass"), {}), emu::Outcome::exited) << m.fault_text;
        const uint8_t *at = m.memory() + 0x1000 + 0xF00;
        auto word = [&](int i) { return at[i * 2] | at[i * 2 + 1] << 8; };
        EXPECT_EQ(word(0), c.ac) << "EFLAGS.AC toggles";
        EXPECT_EQ(word(1), c.id) << "EFLAGS.ID toggles";
        const int want[] = {c.cpuid,  c.bswap, c.cmpxchg,   c.xadd, c.invd, c.wbinvd,
                            c.invlpg, c.rdtsc, c.cmpxchg8b, c.cmov, c.fcmov};
        const char *names[] = {"cpuid",  "bswap", "cmpxchg",   "xadd",  "invd",  "wbinvd",
                               "invlpg", "rdtsc", "cmpxchg8b", "cmovz", "fcmovb"};
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(word(2 + i), want[i]) << names[i] << " (1: #UD at it, 2: #UD elsewhere)";
        EXPECT_EQ(word(13), c.fnstsw) << "FNINIT; FNSTSW stores 0 only with an FPU";
        EXPECT_EQ(word(14) & 2, c.int11_fpu) << "INT 11h's FPU bit";
        if (c.cpuid == ran) {
            EXPECT_EQ(std::string((const char *)at + 32, 12), "GenuineIntel");
            const uint32_t eax = at[44] | at[45] << 8, edx = at[48] | at[49] << 8 | at[50] << 16;
            EXPECT_EQ(eax >> 8 & 15, 5u) << "family";
            EXPECT_EQ(eax >> 4 & 15, 2u) << "model";
            EXPECT_EQ(edx & 0x111, 0x111u) << "FPU, TSC, CX8";
            EXPECT_EQ(edx & 0x8000, 0u) << "no CMOV";
        }
    }
}

TEST(Bios, TickCountsAndCallsTheProgramsInt1ChWhichChainsBack) {
    Pc386 &m = machine();
    uint32_t before = m.vector(0x1C);
    ASSERT_EQ(m.run(program("tick"), {}), emu::Outcome::exited) << m.fault_text;
    EXPECT_EQ(m.exit_status, 18) << "the hook ran once a tick";
    EXPECT_NEAR((double)m.now / ms, 18 * 54.9254, 0.1);
    EXPECT_EQ(m.vector(0x1C), before);
    EXPECT_EQ(m.pic.in_service(false), 0) << "every tick ended";
    // Polling the keyboard with nothing to do: the clock goes from event to event.
    EXPECT_LT(m.instructions, 100'000u);
}

// The AT BIOS's defaults for the hardware interrupts (tests/bios_cases.h).
TEST(Bios, DefaultHandlersOfHardwareInterrupts) {
    for (const auto &c : bios_default_cases) {
        SCOPED_TRACE(c.name);
        Pc386 &m = machine();
        m.pic.set_line(c.irq, true);
        std::vector<std::string> args;
        if (c.hook_0a) args.push_back("hook");
        ASSERT_EQ(m.run(program("irq9"), args), emu::Outcome::exited) << m.fault_text;
        EXPECT_EQ(m.exit_status, c.handled);
        EXPECT_EQ(m.pic.in_service(false), 0x00) << "ended at the master";
        EXPECT_EQ(m.pic.in_service(true), 0x00) << "ended at the slave";
        EXPECT_EQ(m.pic.mask(false), c.master_mask);
        EXPECT_EQ(m.pic.mask(true), c.slave_mask);
    }
}

class Idle : public ::testing::TestWithParam<const char *> {};

TEST_P(Idle, TheClockGoesToTheNextEvent) {
    Pc386 &m = machine();
    ASSERT_EQ(m.run(program(GetParam()), {}), emu::Outcome::exited) << m.fault_text;
    EXPECT_GE(m.now, 18 * 54 * ms);
    EXPECT_LT(m.instructions, 10'000u) << "a second spun through would be 33 million";
}

INSTANTIATE_TEST_SUITE_P(Ways, Idle, ::testing::Values("idle2f", "idle28", "idlehlt"));

TEST(Bios, KeyReadWaitsForTheKey) {
    Pc386 &m = machine();
    m.at(700 * ms, [&] { m.typeahead.push_back(0x2567); }); // 'g'
    ASSERT_EQ(m.run(program("key"), {}), emu::Outcome::exited) << m.fault_text;
    EXPECT_EQ(m.exit_status, 'g');
    EXPECT_GE(m.now, 700 * ms);
    EXPECT_LT(m.instructions, 10'000u);
}

// DOS's answers and error codes: AX, BX (where it tells the most there is)
// and the carry flag, call by call.
TEST(Dos, ErrorCodes) {
    Pc386 &m = machine();
    m.dos.cwd = "/tmp";
    ASSERT_EQ(m.run(program("dos"), {}), emu::Outcome::exited) << m.fault_text;
    struct Answer {
        const char *call;
        int ax, bx, carry; // -1: any
    };
    const Answer want[] = {
        {"4Ah past the top", 8, 0x9F00, 1}, {"4Ah to 4 KiB", -1, -1, 0},
        {"48h too much", 8, 0x9DFF, 1},     {"48h 64 KiB", 0x0201, -1, 0},
        {"49h no block", 9, -1, 1},         {"3Eh no handle", 6, -1, 1},
        {"43h no file", 2, -1, 1},          {"3Ch a directory", 5, -1, 1},
        {"4Bh no program", 2, -1, 1},       {"7Fh no function", 1, -1, 1},
    };
    const uint8_t *at = m.memory() + 0x1000 + 0xF00;
    for (const Answer &a : want) {
        auto word = [&](int i) { return at[i * 2] | at[i * 2 + 1] << 8; };
        if (a.ax >= 0) {
            EXPECT_EQ(word(0), a.ax) << a.call;
        }
        if (a.bx >= 0) {
            EXPECT_EQ(word(1), a.bx) << a.call;
        }
        EXPECT_EQ(word(2), a.carry) << a.call;
        at += 6;
    }
}

struct FaultCase {
    const char *program, *message;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.program;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheRunNamingTheAddress) {
    Pc386 &m = machine();
    EXPECT_EQ(m.run(program(GetParam().program), {}), emu::Outcome::fault);
    EXPECT_EQ(m.fault_text, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Faults,
    ::testing::Values(
        FaultCase{"invalid", "CPU exception 06 (invalid opcode) at 0100:0101, no handler"},
        FaultCase{"divide", "CPU exception 00 (divide error) at 0100:0102, no handler"},
        FaultCase{"runaway", "a jump to 00500, outside the program's memory"},
        FaultCase{"halt", "HLT with interrupts disabled at 0100:0101"},
        FaultCase{"farreg", "code the CPU cannot translate in the block at 0100:0100"}));

TEST(Faults, TheProgramsOwnHandlerIsEntered) {
    Pc386 &m = machine();
    ASSERT_EQ(m.run(program("divhook"), {}), emu::Outcome::exited) << m.fault_text;
    EXPECT_EQ(m.exit_status, 42);
}

// Random bytes as programs, on every profile: each run ends (exit, a fault
// named, or the clock) and the host process lives on: no abort inside the
// CPU, no sanitizer report.
TEST(Faults, RandomProgramsEndAndTheHostLivesOn) {
    char dir[] = "/tmp/cpu386-random-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    uint32_t seed = 20240611;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int faults = 0, untranslatable = 0;
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> com(256 + next() % 768);
        for (uint8_t &b : com)
            b = (uint8_t)(next() >> 24);
        // Every other program gets far calls and jumps through a register
        // (FF /3, FF /5 with mod 3), which unicorn's translator aborts on.
        for (int k = 0; i % 2 && k < 4; ++k) {
            size_t at = next() % (com.size() - 1);
            com[at] = 0xFF;
            com[at + 1] = (uint8_t)(0xC0 | (next() % 2 ? 3 : 5) << 3 | (next() >> 24) % 8);
        }
        Pc386 &m = machine(profiles[i % 3]);
        m.dos.cwd = dir;
        m.time_limit = 2 * ms;
        emu::Outcome how = m.run(com, {});
        SCOPED_TRACE(i);
        ASSERT_NE(how, emu::Outcome::running);
        if (how == emu::Outcome::fault) {
            ++faults;
            EXPECT_FALSE(m.fault_text.empty());
            untranslatable += m.fault_text.rfind("code the CPU cannot translate", 0) == 0;
        }
        EXPECT_LE(m.now, m.time_limit + 10 * ms);
    }
    EXPECT_GT(faults, 0) << "random bytes do fault";
    EXPECT_GT(untranslatable, 0) << "the translator's aborts were met and survived";
    std::filesystem::remove_all(dir);
}

// ---- EXEC of a DOS program from the drive: tests/com/exec.S runs
// tests/com/child.S as a .COM and inside an .EXE made here, then programs
// that cannot run.

void put_word(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

// The child's code in an .EXE: CS at the PSP (so its offsets are the
// .COM's), one relocation at the word at 102h, its own stack after the code.
std::vector<uint8_t> exe_of(const std::vector<uint8_t> &code, uint16_t min_alloc) {
    std::vector<uint8_t> f(32, 0);
    f.insert(f.end(), code.begin(), code.end());
    f[0] = 'M';
    f[1] = 'Z';
    put_word(f, 2, (uint16_t)(f.size() % 512));
    put_word(f, 4, (uint16_t)((f.size() + 511) / 512));
    put_word(f, 6, 1);                                      // relocations
    put_word(f, 8, 2);                                      // header paragraphs
    put_word(f, 0x0A, min_alloc);                           // beyond the load module
    put_word(f, 0x0C, 0xFFFF);                              // as much as there is
    put_word(f, 0x0E, (uint16_t)((code.size() + 15) / 16)); // SS
    put_word(f, 0x10, 0x100);                               // SP
    put_word(f, 0x14, 0x100);                               // IP
    put_word(f, 0x16, 0xFFF0);                              // CS: the PSP
    put_word(f, 0x18, 0x1C);
    put_word(f, 0x1C, 2); // the word at 102h, in the module's first paragraph
    put_word(f, 0x1E, 0);
    return f;
}

void write_file(const char *dir, const char *name, const std::vector<uint8_t> &bytes) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

struct Record {
    uint16_t ax, bx, cx, dx, si, di, bp, sp, ds, es, ss, cs, seg_fix;
    std::string psp, env;
};

TEST(Exec, ADosProgramRunsAsAChildAndReturnsItsCode) {
    char dir[] = "/tmp/cpu386-exec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::vector<uint8_t> child = program("child");
    write_file(dir, "CHILD.COM", child);
    write_file(dir, "CHILD.EXE", exe_of(child, 0x11));
    write_file(dir, "HUGE.EXE", exe_of(child, 0xF000));
    write_file(dir, "BIG.COM", std::vector<uint8_t>(0xFF10, 0x90));
    Pc386 &m = machine();
    m.dos.cwd = dir;
    ASSERT_EQ(m.run(program("exec"), {}), emu::Outcome::exited) << m.fault_text;
    EXPECT_EQ(m.exit_status, 0);
    const uint32_t parent = 0x1000;
    auto word = [&](uint32_t at) { return m.get16(at); };
    const uint16_t after = word(parent + 0xF00), before = word(parent + 0xF02);
    EXPECT_GT(before, 0x8000) << "all but the parent's 64 KiB";
    struct Want {
        const char *program;
        int error; // 0: it ran
        uint16_t code;
    };
    const Want want[] = {
        {"CHILD.COM ending with 4Ch", 0, 2},
        {"CHILD.COM ending with INT 20h", 0, 0},
        {"CHILD.COM ending with RET", 0, 0},
        {"CHILD.EXE", 0, 6},
        {"a missing file", 2, 0},
        {"a .COM too big for a segment", 8, 0},
        {"an .EXE asking more than there is", 8, 0},
    };
    uint32_t at = parent + 0xF04;
    for (const Want &w : want) {
        SCOPED_TRACE(w.program);
        EXPECT_EQ(word(at + 2), w.error ? 1 : 0) << "carry";
        if (w.error) {
            EXPECT_EQ(word(at), w.error);
        }
        EXPECT_EQ(word(at + 4), w.code) << "4Dh";
        EXPECT_EQ(word(at + 6), before) << "the largest block is whole again";
        at += 8;
    }
    EXPECT_EQ(m.memory()[at], 5) << "the children's open files were closed";
    EXPECT_EQ(word(parent + 0x1FFE), 0x2000 + 4 * 0x200) << "four children ran";

    auto record = [&](int n) {
        const uint8_t *p = m.memory() + parent + 0x2000 + n * 0x200;
        Record r;
        uint16_t *f[] = {&r.ax, &r.bx, &r.cx, &r.dx, &r.si, &r.di,     &r.bp,
                         &r.sp, &r.ds, &r.es, &r.ss, &r.cs, &r.seg_fix};
        for (int i = 0; i < 13; ++i)
            *f[i] = (uint16_t)(p[2 * i] | p[2 * i + 1] << 8);
        r.psp.assign((const char *)p + 32, 0x100);
        r.env.assign((const char *)p + 32 + 0x100, 0x80);
        return r;
    };
    auto psp_word = [](const Record &r, size_t at) {
        return (uint16_t)((uint8_t)r.psp[at] | (uint8_t)r.psp[at + 1] << 8);
    };
    // The .COM: all of the largest block, the registers as DOS starts one.
    const Record com = record(0);
    EXPECT_GT(com.cs, 0x1100) << "above the parent's block";
    for (uint16_t seg : {com.ds, com.es, com.ss, com.dx})
        EXPECT_EQ(seg, com.cs);
    EXPECT_EQ(com.sp, 0xFFFE);
    EXPECT_EQ(com.di, 0xFFFE);
    EXPECT_EQ(com.si, 0x100);
    EXPECT_EQ(com.cx, 0x00FF);
    EXPECT_EQ(com.ax, 0xFF00) << "FCB 1's drive is the default, FCB 2's Y: is none";
    EXPECT_EQ(com.seg_fix, 0) << "a .COM is not relocated";
    EXPECT_EQ(psp_word(com, 0x16), 0x0100) << "the parent";
    EXPECT_EQ(psp_word(com, 0x0A), after) << "INT 22h: after the parent's INT 21h";
    EXPECT_EQ(psp_word(com, 0x0C), 0x0100);
    EXPECT_EQ(psp_word(com, 0x02), m.dos.memory_top) << "the block's end: all there is";
    EXPECT_EQ(com.psp.substr(0x80, 4), std::string("\x02 c\r", 4));
    EXPECT_EQ(com.psp.substr(0x5C, 12), std::string("\0FILE    TXT", 12));
    EXPECT_EQ(com.psp.substr(0x6C, 12), std::string("\x19OTHER      ", 12));
    EXPECT_EQ(com.env.rfind("COMSPEC=", 0), 0u) << "a copy of the parent's";
    EXPECT_NE(com.env.find(std::string("\0\0\1\0C:\\CHILD.COM\0", 17)), std::string::npos);
    EXPECT_EQ(record(1).psp.substr(0x80, 4), std::string("\x02 i\r", 4));
    EXPECT_EQ(record(1).cs, com.cs) << "the same memory again";
    // The .EXE: relocated, its stack from the header, the environment named.
    const Record exe = record(3);
    EXPECT_EQ(exe.cs, exe.dx) << "the header's CS, FFF0h, relocated to the PSP";
    EXPECT_EQ(exe.ds, exe.cs);
    EXPECT_EQ(exe.es, exe.cs);
    EXPECT_EQ(exe.seg_fix, exe.cs + 0x10) << "the load segment added";
    EXPECT_EQ(exe.ss, exe.cs + 0x10 + (child.size() + 15) / 16);
    EXPECT_EQ(exe.sp, 0x100);
    EXPECT_EQ(exe.di, 0x100);
    EXPECT_EQ(exe.ax, 0);
    EXPECT_EQ(exe.env.substr(0, 19), std::string("X=1\0\0\1\0C:\\CHILD.EXE\0", 19));
    EXPECT_EQ(exe.psp.substr(0x80, 8), std::string("\x06 c exe\r", 8));
    std::filesystem::remove_all(dir);
}

// The CPU translates code once and runs the translation after: code DOS
// loads where other code ran (a child's image, a file read over a routine)
// must run as it now is, as on a CPU that fetches what memory holds.
TEST(Exec, CodeLoadedOverCodeThatRanRunsAsItNowIs) {
    char dir[] = "/tmp/cpu386-reload-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    write_file(dir, "CHILD.COM", {0xB8, 0x07, 0x4C, 0xCD, 0x21}); // mov ax, 4C07h; int 21h
    write_file(dir, "ROUTINE.BIN", {0xB0, 0x02, 0xC3});           // mov al, 2; ret
    Pc386 &m = machine();
    m.dos.cwd = dir;
    ASSERT_EQ(m.run(program("reload"), {}), emu::Outcome::exited) << m.fault_text;
    const uint8_t *got = m.memory() + 0x1000 + 0xF00;
    EXPECT_EQ(got[0], 0x07) << "the first child";
    EXPECT_EQ(got[1], 0x2A) << "the child loaded where the first ran";
    EXPECT_EQ(got[2], 1) << "the routine as it was";
    EXPECT_EQ(got[3], 2) << "the routine read over itself";
    std::filesystem::remove_all(dir);
}

} // namespace

// Instruction lengths, which count a block's instructions: a wrong one
// miscounts the clock.
TEST(Decode, LengthsOfTheFormsRealModeCodeUses) {
    const struct {
        std::vector<uint8_t> bytes;
        int length; // 0: left to the CPU, one instruction at a time
    } cases[] = {
        {{0x90}, 1},
        {{0x66, 0x89, 0xC6}, 3},                   // mov %eax,%esi
        {{0x66, 0xB8, 0x40, 0, 0, 0}, 6},          // mov $imm32
        {{0xB8, 0x40, 0}, 3},                      // mov $imm16
        {{0x64, 0x67, 0x89, 0x03}, 4},             // mov %ax,%fs:(%ebx)
        {{0x67, 0x66, 0x8D, 0x7B, 0x01}, 5},       // lea 1(%ebx),%edi
        {{0x67, 0x8B, 0x04, 0x24}, 4},             // SIB
        {{0x67, 0x8B, 0x04, 0x25, 1, 2, 3, 4}, 8}, // SIB, no base: disp32
        {{0x67, 0x8B, 0x05, 1, 2, 3, 4}, 7},       // disp32 alone
        {{0x67, 0x8B, 0x84, 0x88, 1, 2, 3, 4}, 8}, // SIB and disp32
        {{0x8B, 0x06, 0x34, 0x12}, 4},             // mov 0x1234,%ax
        {{0x8B, 0x46, 0xFE}, 3},                   // mov -2(%bp),%ax
        {{0x8B, 0x86, 0x00, 0x10}, 4},             // disp16
        {{0x66, 0x69, 0xC0, 1, 2, 3, 4}, 7},       // imul $imm32
        {{0x6B, 0xC0, 0x05}, 3},                   // imul $imm8
        {{0x66, 0xC1, 0xE0, 0x08}, 4},             // shl $8,%eax
        {{0xF6, 0xC1, 0x01}, 3},                   // test $1,%cl
        {{0xF6, 0xD1}, 2},                         // not %cl: no immediate
        {{0x66, 0xF7, 0xC1, 1, 2, 3, 4}, 7},       // test $imm32,%ecx
        {{0x66, 0xF7, 0xF3}, 3},                   // div %ebx
        {{0xA1, 0x34, 0x12}, 3},                   // mov moffs16
        {{0x67, 0xA1, 1, 2, 3, 4}, 6},             // mov moffs32
        {{0xEA, 0, 0, 0, 0xF0}, 5},                // ljmp $0xF000,$0
        {{0x66, 0x9A, 1, 2, 3, 4, 5, 6}, 8},       // lcall, 32-bit offset
        {{0xC8, 0x10, 0x00, 0x01}, 4},             // enter
        {{0xC2, 0x04, 0x00}, 3},                   // ret $4
        {{0x0F, 0x84, 0x10, 0x00}, 4},             // je rel16
        {{0x66, 0x0F, 0xB6, 0xC0}, 4},             // movzbl
        {{0x0F, 0xA4, 0xC2, 0x04}, 4},             // shld $4
        {{0x0F, 0xBA, 0xE0, 0x03}, 4},             // bt $3,%ax
        {{0xF3, 0xA5}, 2},                         // rep movsw
        {{0xE4, 0x60}, 2},                         // in $0x60,%al
        {{0xDD, 0x46, 0x08}, 3},                   // fldl 8(%bp)
        {{0x26, 0x2E, 0x36, 0x3E, 0x64, 0x90}, 0}, // five prefixes
        {{0x0F, 0x0B}, 0},                         // ud2: the CPU's
        {{0x66, 0xB8, 0x40, 0}, 0},                // runs past the room
        {{0x0F}, 0},
    };
    for (const auto &c : cases) {
        const Instruction in = decode(c.bytes.data(), (uint32_t)c.bytes.size());
        std::ostringstream text;
        for (uint8_t b : c.bytes)
            text << std::hex << (int)b << ' ';
        EXPECT_EQ(in.length, c.length) << text.str();
    }
    EXPECT_TRUE(decode((const uint8_t *)"\xEE", 1).io);
    EXPECT_TRUE(decode((const uint8_t *)"\xF3\x6E", 2).io);
    EXPECT_TRUE(decode((const uint8_t *)"\xE6\x60", 2).io);
    EXPECT_FALSE(decode((const uint8_t *)"\x90", 1).io);
}

// Every instruction of the program itself, against the disassembler's
// reading of it: the same length, or left to the CPU.
TEST(Decode, EveryInstructionOfTheProgramAsTheDisassemblerReadsIt) {
    FILE *p = popen("objdump -d -m i8086 --insn-width=16 " TOLVARN_ELF " 2>/dev/null", "r");
    if (!p) GTEST_SKIP() << "no objdump";
    char text[512];
    int read = 0, known = 0;
    while (std::fgets(text, sizeof text, p)) {
        // "  1a2:\t66 89 c6 \tmov ..." : the address, the bytes, the rest
        unsigned address;
        const char *tab = std::strchr(text, '\t');
        if (!tab || std::sscanf(text, " %x:", &address) != 1) continue;
        std::vector<uint8_t> bytes;
        unsigned b;
        int used;
        for (const char *q = tab + 1; std::sscanf(q, "%2x%n", &b, &used) == 1 && q[used] == ' ';
             q += used + 1)
            bytes.push_back((uint8_t)b);
        if (bytes.empty()) continue;
        ++read;
        bytes.resize(bytes.size() + 16); // what follows in memory
        const Instruction in = decode(bytes.data(), (uint32_t)bytes.size());
        if (in.length == 0) continue;
        ++known;
        EXPECT_EQ(in.length, bytes.size() - 16) << std::hex << address << ": " << text;
    }
    pclose(p);
    if (read == 0) GTEST_SKIP() << "objdump read nothing";
    EXPECT_GT(known, read * 99 / 100) << "most of it runs by blocks";
}
