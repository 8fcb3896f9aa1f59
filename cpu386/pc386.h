// A PC with a 386 in real mode that runs a DOS .COM program, such as
// TOLVARN.COM itself, on the emulated PC (pc/): the CPU is unicorn's, and
// its hooks reach the PC's bus, memory and services. A service the program
// asks of an INT whose vector still points at the BIOS's entry (or whose
// entry it chained to) is served in C++ on the registers the INT found.
//
// Time: every instruction costs the CPU profile's average time and every port
// access an ISA bus cycle. In virtual time (tests) that is the whole clock, so
// a run is exact and repeatable; for a person the emulated clock is held back
// to the host's, and falls behind it when the guest cannot keep up, so the
// line's pacing holds a peer back rather than losing what it sends.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pc/machine.h"

struct uc_struct;

namespace cpu386 {

using emu::Outcome;

// A class of PC, as the average time its CPU takes per instruction of code
// like this program's (a mix of register moves, memory operands, calls and
// branches, with the operand-size prefixes -m16 code carries): a 386DX-33
// runs about 4 clocks an instruction, a 486DX2-66 about 2, a Pentium-133
// pairs some and takes about 1.
// What a program can find out about the CPU: the class decides which
// instructions fault (#UD) and which EFLAGS bits stick.
enum class CpuClass { i386, i486, pentium };
struct Profile {
    const char *name;
    int64_t ns_per_instruction;
    CpuClass cpu;
    bool fpu;
};
inline constexpr Profile profiles[] = {
    {"386dx-33", 121, CpuClass::i386, false},
    {"486dx2-66", 30, CpuClass::i486, true},
    {"pentium-133", 8, CpuClass::pentium, true},
};
// Guest stores made as plain stores, past the library's slow store path, their
// page never having held code (all machines, since the start).
uint64_t stores_off_code();
// Guest stores onto pages with translated code, which take the library's path
// (all machines, since the start).
uint64_t stores_over_code();
// The CPU exception that ends an IN or OUT where the host stops after it.
inline constexpr int io_exit = 0x100;
// A profile by name, or null.
const Profile *find_profile(const std::string &name);

class Pc386 : public emu::Machine {
  public:
    Profile profile = profiles[1];
    uint64_t instructions = 0, port_accesses = 0;
    int64_t bus_ns = 0; // of `now`, the part spent in port accesses

    Pc386() {
        cpu_reads_screen_ = true;
        runs_guest_code = true;
    }
    ~Pc386() override;

    // A machine just switched on, the configuration kept.
    void boot();
    // Loads the .COM file's bytes and runs them with these arguments until
    // the program ends (or the clock runs out, or the CPU stops on a fault).
    Outcome run(const std::vector<uint8_t> &com, const std::vector<std::string> &args);

    // ---- used by the CPU's hooks
    int64_t time() const {
        return base_ + (int64_t)executed_ * profile.ns_per_instruction + extra_;
    }
    void jump_to(int64_t when) {
        if (when > time()) extra_ += when - time();
    }
    uint8_t port_in(uint16_t port);
    void port_out(uint16_t port, uint8_t value);
    void on_interrupt(uint32_t intno);
    void on_outside(uint64_t address);
    void screen_written(uint64_t address, int size, int64_t value);
    uint64_t instructions_now() const { return instructions + executed_; }
    // At the start of each block of translated code: its instructions are
    // counted at once, unless the host has to see them one by one.
    void on_block(uint64_t address, uint32_t size);

    void host_wrote(uint32_t at, uint32_t n) override;
    // A guest store onto a page with translated code, bytes [start, end)
    void code_stored(uint64_t start, uint64_t end) {
        if (block_ && start < block_->address + block_->size && end > block_->address)
            block_rewritten_ = true;
    }
    uc_struct *engine() const { return uc_; }
    // After an IN or OUT in a block that runs by its count: whether the CPU
    // is to stop after it (once).
    bool exit_after_io() {
        const bool e = io_exit_;
        io_exit_ = false;
        return e;
    }

  protected:
    void halt() override { stop(); }

  private:
    uc_struct *uc_ = nullptr;

    // The current slice of instructions
    uint64_t executed_ = 0, limit_ = 0;
    int64_t base_ = 0, extra_ = 0;
    uint64_t last_address_ = 0;
    bool stopping_ = false;
    bool serving_ = false;
    uint64_t counted_out_ = 0; // where a slice that ran its count out stopped
    struct Block;
    // The block running now, counted at its start (null: none), the count
    // before it, and how many of its INs and OUTs have run
    const Block *block_ = nullptr;
    uint64_t block_before_ = 0;
    uint8_t block_ios_ = 0;
    bool in_block_io_ = false, io_exit_ = false, block_rewritten_ = false;
    [[gnu::noinline]] void rewritten_at(uint64_t address);
    void io_starts();
    void io_ends();
    // Instructions run one by one: the CPU's trap flag, the host's own, ends
    // each after one instruction, from step_from_ while inside
    // [step_from_, step_end_) or while something is watched.
    bool stepping_ = false;
    uint64_t step_from_ = ~0ull, step_end_ = 0;
    bool steps_watched_ = false;    // only for watch_
    uint64_t step_request_ = ~0ull; // the block the CPU stopped before, to run by steps

    // What makes a block run by steps: always, while a request is pending
    // (it may set IF), while the host watches every boundary
    enum : uint8_t { step_always = 1, step_if_pending = 2, step_if_watched = 4 };
    static constexpr int max_ios = 5;
    // A block as decoded, kept while the code of its pages stays
    struct Block {
        uint32_t address = ~0u;
        uint32_t generation = 0; // its pages' changes when decoded
        uint16_t size = 0;
        uint16_t last = 0; // the offset of its last instruction
        uint16_t count = 0;
        uint8_t steps = step_always;
        uint8_t ios = 0;          // its INs and OUTs (not string I/O)
        uint8_t io[max_ios] = {}; // the index of each
    };
    static constexpr uint32_t block_slots = 4096;
    Block blocks_[block_slots];
    [[gnu::noinline]] const Block &decode_block(Block &b, uint64_t address, uint32_t size,
                                                uint32_t generation);
    bool count_before(uint64_t at, uint64_t &count) const;
    [[gnu::noinline]] void step_block(const Block &b, uint64_t address, uint32_t size,
                                      uint64_t left);
    bool before(uint64_t address);
    void on_step();
    void end_steps();
    int run_cpu(uint64_t from); // a uc_err
    const uint8_t *mem_ = nullptr;
    enum : uint8_t { prefix = 1, opcode = 2, sets_if = 3 };
    enum : uint8_t { look_first = 1, look_after = 2 };
    bool eflags_complete_ = false; // the class has every EFLAGS bit unicorn's has
    uint8_t decide_[256] = {};     // bytes of instructions the host looks at
    uint8_t skip_[0x10000] = {};   // prefixes in the first two bytes (little-endian word)
    // By an instruction's first two bytes past its prefixes (the second
    // byte high):
    // look_first, the host may decide it (0Fh and FFh forms, the FPU's, any
    // after a third prefix); look_after, it may set IF (STI, POPF,
    // IRET) or, as POPFD or IRETD, EFLAGS bits the class lacks.
    uint8_t look_at_[0x10000] = {};
    bool watch_ = false;      // pending_ or fix_eflags_
    bool pending_ = false;    // the 8259 asks for an interrupt
    bool fix_eflags_ = false; // the last instruction loaded EFLAGS' upper half
    // What the host does for the instruction it stopped before
    enum class Act { none, invalid, no_fpu, skip, cpuid, rdtsc } act_ = Act::none;
    uint16_t act_length_ = 0;
    [[gnu::noinline]] void slow_code(uint64_t address, uint8_t kind, size_t prefixes);
    void after_flags(uint8_t op, bool operand32);
    bool look(uint64_t address);
    void decide(uint64_t address);
    void act();
    void exception(uint8_t intno, uint16_t ip);
    bool shadowed() const;
    void after_access();
    void update_pending() {
        pending_ = pic.intr();
        watch_ = pending_ | fix_eflags_;
    }
    uint64_t last_idle_ = 0; // instructions at the last poll that found nothing
    uint64_t code_stores_at_flush_ = 0;
    void stop();
    void slice();
    void resume_after_count();
    bool idle(int64_t at_most);
    void interrupt();
    void deliver(uint8_t vector, uint16_t return_ip);
    void again(const emu::Again &a, uint16_t int_ip);
    void throttle();
    bool program_running() const; // not in the BIOS's own code
    emu::Regs regs() const;
    void set_regs(const emu::Regs &r, const emu::Regs *was = nullptr);
    uint64_t reg(int id) const;
    void set_reg(int id, uint64_t value);
    void push(uint16_t value);
    [[noreturn]] void fail(const std::string &why);
};

} // namespace cpu386
