#include "cpu386/pc386.h"
#include "cpu386/decode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <csetjmp>
#include <csignal>
#include <dlfcn.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include "host/terminal.h"
#include "pc/services.h"

namespace cpu386 {

namespace {

using emu::Again;
using emu::Machine;
using emu::Regs;

void block_hook(uc_engine *, uint64_t address, uint32_t size, void *self) {
    static_cast<Pc386 *>(self)->on_block(address, size);
}
void interrupt_hook(uc_engine *, uint32_t intno, void *self) {
    static_cast<Pc386 *>(self)->on_interrupt(intno);
}
uint32_t in_hook(uc_engine *, uint32_t port, int, void *self) {
    return static_cast<Pc386 *>(self)->port_in((uint16_t)port);
}
void out_hook(uc_engine *, uint32_t port, int, uint32_t value, void *self) {
    static_cast<Pc386 *>(self)->port_out((uint16_t)port, (uint8_t)value);
}
// The screen's page is mapped without write permission, so that only stores
// to it leave the CPU's fast path; the store is then let through.
bool screen_hook(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value, void *self) {
    static_cast<Pc386 *>(self)->screen_written(address, size, value);
    return true;
}

// unicorn's translator aborts the process on a few encodings it cannot
// translate. The abort is caught while the CPU runs and ends the run; the
// engine is not used again. Any other abort goes to whoever handled it
// before (a fuzzer records the input that caused it).
sigjmp_buf *running_cpu = nullptr;
struct sigaction abort_before = {};
void on_abort(int signal) {
    if (sigjmp_buf *jump = running_cpu) {
        running_cpu = nullptr;
        siglongjmp(*jump, 1);
    }
    sigaction(signal, &abort_before, nullptr);
    std::raise(signal);
}

constexpr uint64_t flag_tf = 0x100, flag_if = 0x200, flag_ac = 1u << 18, flag_id = 1u << 21;

} // namespace

// unicorn leaves its page lock collection behind when a guest store ends in
// a CPU exit (an unmapped address, a fault): its own, not ours.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libunicorn.so\n";
}

// ---- stores off the code path
//
// This unicorn marks no page clean, so every guest store takes its
// code-invalidation path: a tree of page locks built and freed per store,
// most of the runner's time. The library reaches that path through its own
// exported entry points, which the program's definitions below stand in
// for: a store to a page that never held translated code (the library says
// when one first does, tlb_protect_code) skips it; any other goes on to the
// library's own. A page stays marked once it held code: only slower.
//
// That path of the library's is not sound for long: after a million or so
// stores into pages of code that is running (a program patching the very
// block it runs, over and over) a page's list of translated blocks points
// into freed memory and the next store crashes the host. Throwing all the
// translated code away resets those lists, so the CPU loop does that, between
// slices, once enough such stores have gone by; no ordinary program comes near.
namespace {
constexpr uint64_t ram_pages = 1ull << 20; // of the library's RAM offsets
std::atomic<uint64_t> code_pages[ram_pages / 64];
std::atomic<uint64_t> stores_skipped{0};
std::atomic<uint64_t> stores_on_code{0};
char no_code; // the lock collection of a store that skips the path
// Per page of guest memory, how often code there may have changed: a store
// onto a page with translated code, or the host's write.
constexpr uint32_t guest_pages = (Machine::memory_size >> 12) + 1;
uint32_t page_changes[guest_pages];
void code_changed(uint64_t start, uint64_t end) {
    for (uint64_t page = start >> 12; page <= end >> 12 && page < guest_pages; ++page)
        ++page_changes[page];
}
bool held_code(uint64_t page) {
    return page >= ram_pages ||
           (code_pages[page / 64].load(std::memory_order_relaxed) >> (page % 64) & 1);
}
// Null where the library has no such entry: then it never calls ours either.
template <typename F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
// The library's own, found before any CPU runs
const auto protect_code = real<void (*)(uc_struct *, uint64_t)>("tlb_protect_code_x86_64");
const auto lock_pages =
    real<void *(*)(uc_struct *, uint64_t, uint64_t)>("page_collection_lock_x86_64");
const auto unlock_pages = real<void (*)(void *)>("page_collection_unlock_x86_64");
const auto invalidate = real<void (*)(uc_struct *, void *, uint64_t, int, uintptr_t)>(
    "tb_invalidate_phys_page_fast_x86_64");

// The store helpers the translated code calls. Having no page it calls
// clean, the library sends every store through them, the whole slow way:
// the TLB again, its memory hooks, the page bookkeeping. A store of a CPU
// this program runs that stays inside one page that never held code is
// just a store, or the screen's own when it lands on the screen's page; any
// other goes the library's way (the screen's page has its write hook there).
template <typename T> using StoreOf = void (*)(void *, uint64_t, T, uint32_t, uintptr_t);
const auto store8 = real<StoreOf<uint8_t>>("helper_ret_stb_mmu_x86_64");
const auto store16 = real<StoreOf<uint16_t>>("helper_le_stw_mmu_x86_64");
const auto store32 = real<StoreOf<uint32_t>>("helper_le_stl_mmu_x86_64");
const auto store64 = real<StoreOf<uint64_t>>("helper_le_stq_mmu_x86_64");
Pc386 *running_pc = nullptr; // the machine whose CPU runs now
using InOf = uint64_t (*)(void *, uint32_t);
using OutOf = void (*)(void *, uint32_t, uint32_t);
const auto in8 = real<InOf>("helper_inb_x86_64");
const auto in16 = real<InOf>("helper_inw_x86_64");
const auto in32 = real<InOf>("helper_inl_x86_64");
const auto out8 = real<OutOf>("helper_outb_x86_64");
const auto out16 = real<OutOf>("helper_outw_x86_64");
const auto out32 = real<OutOf>("helper_outl_x86_64");
const auto raise_at = real<void (*)(void *, int, uintptr_t)>("raise_exception_ra_x86_64");
// All of them, or I/O runs by steps
const bool io_in_blocks = in8 && in16 && in32 && out8 && out16 && out32 && raise_at;
template <typename T> bool plain_store(uint64_t address, T value) {
    Pc386 *pc = running_pc;
    if (!pc || address > Machine::memory_size - sizeof(T) ||
        (address & 0xFFF) > 0x1000 - sizeof(T) || held_code(address >> 12))
        return false;
    if ((address >> 12) == Machine::screen_at >> 12)
        pc->screen_written(address, sizeof(T), (int64_t)value);
    else
        std::memcpy(pc->memory() + address, &value, sizeof(T));
    stores_skipped.store(stores_skipped.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    return true;
}
} // namespace

uint64_t stores_off_code() {
    return stores_skipped.load(std::memory_order_relaxed);
}
uint64_t stores_over_code() {
    return stores_on_code.load(std::memory_order_relaxed);
}

} // namespace cpu386

extern "C" {
void tlb_protect_code_x86_64(uc_struct *uc, uint64_t ram_addr) {
    using namespace cpu386;
    uint64_t page = ram_addr >> 12;
    if (page < ram_pages)
        code_pages[page / 64].fetch_or(1ull << (page % 64), std::memory_order_relaxed);
    protect_code(uc, ram_addr);
}
// A store's bytes span one page or two.
void *page_collection_lock_x86_64(uc_struct *uc, uint64_t start, uint64_t end) {
    using namespace cpu386;
    if (held_code(start >> 12) || held_code(end >> 12) || (end >> 12) - (start >> 12) > 1) {
        stores_on_code.store(stores_on_code.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
        code_changed(start, end);
        if (running_pc) running_pc->code_stored(start, end);
        return lock_pages(uc, start, end);
    }
    return &no_code;
}
void page_collection_unlock_x86_64(void *set) {
    if (set != &cpu386::no_code) cpu386::unlock_pages(set);
}
void tb_invalidate_phys_page_fast_x86_64(uc_struct *uc, void *pages, uint64_t start, int len,
                                         uintptr_t retaddr) {
    if (pages != &cpu386::no_code) cpu386::invalidate(uc, pages, start, len, retaddr);
}
// Each of the library's store helpers, in its own signature.
#define STORE_HELPER(name, T, library)                                                             \
    void name(void *env, uint64_t address, T value, uint32_t oi, uintptr_t retaddr) {              \
        if (!cpu386::plain_store(address, value))                                                  \
            cpu386::library(env, address, value, oi, retaddr);                                     \
    }
STORE_HELPER(helper_ret_stb_mmu_x86_64, uint8_t, store8)
STORE_HELPER(helper_le_stw_mmu_x86_64, uint16_t, store16)
STORE_HELPER(helper_le_stl_mmu_x86_64, uint32_t, store32)
STORE_HELPER(helper_le_stq_mmu_x86_64, uint64_t, store64)
#undef STORE_HELPER

// The port helpers the translated code calls for IN and OUT (the library's
// own call the port hooks). When the access asks for the CPU to stop right
// after the instruction, in the middle of a block that runs by its count,
// the instruction ends in a CPU exception that the library raises at it, its
// state as it was at the instruction's start; the host then moves IP past
// it (on_interrupt, io_exit).
// What an IN read goes to its register first: the translated code would
// have put it there after the call.
#define IN_HELPER(name, library, reg)                                                              \
    uint64_t name(void *env, uint32_t port) {                                                      \
        uint64_t value = cpu386::library(env, port);                                               \
        if (cpu386::running_pc && cpu386::running_pc->exit_after_io()) {                           \
            uc_reg_write(cpu386::running_pc->engine(), reg, &value);                               \
            cpu386::raise_at(env, cpu386::io_exit, (uintptr_t)__builtin_return_address(0));        \
        }                                                                                          \
        return value;                                                                              \
    }
#define OUT_HELPER(name, library)                                                                  \
    void name(void *env, uint32_t port, uint32_t data) {                                           \
        cpu386::library(env, port, data);                                                          \
        if (cpu386::running_pc && cpu386::running_pc->exit_after_io())                             \
            cpu386::raise_at(env, cpu386::io_exit, (uintptr_t)__builtin_return_address(0));        \
    }
IN_HELPER(helper_inb_x86_64, in8, UC_X86_REG_AL)
IN_HELPER(helper_inw_x86_64, in16, UC_X86_REG_AX)
IN_HELPER(helper_inl_x86_64, in32, UC_X86_REG_EAX)
OUT_HELPER(helper_outb_x86_64, out8)
OUT_HELPER(helper_outw_x86_64, out16)
OUT_HELPER(helper_outl_x86_64, out32)
#undef IN_HELPER
#undef OUT_HELPER
}

namespace cpu386 {

const Profile *find_profile(const std::string &name) {
    for (const Profile &p : profiles)
        if (name == p.name) return &p;
    return nullptr;
}

Pc386::~Pc386() {
    if (uc_) uc_close(uc_);
}

void Pc386::boot() {
    fpu = profile.fpu;
    power_on();
    if (uc_) uc_close(uc_);
    uc_ = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) fail("the CPU could not be made");
    // No model is a 386: the 486's is the nearest, and the host makes the
    // difference (decide).
    uc_ctl_set_cpu_model(uc_,
                         profile.cpu == CpuClass::pentium ? UC_CPU_X86_PENTIUM : UC_CPU_X86_486);
    static bool catching = false;
    if (!catching) {
        struct sigaction sa = {};
        sa.sa_handler = on_abort;
        sa.sa_flags = SA_NODEFER;
        sigaction(SIGABRT, &sa, &abort_before);
        catching = true;
    }
    mem_ = memory();
    std::fill(std::begin(decide_), std::end(decide_), 0);
    bool is_prefix[256] = {};
    for (uint8_t b : {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65}) {
        decide_[b] = prefix;
        is_prefix[b] = true;
    }
    // The prefixes among an instruction's first two bytes, by both at once.
    for (int w = 0; w < 0x10000; ++w)
        skip_[w] = uint8_t(is_prefix[w & 0xFF] ? 1 + is_prefix[w >> 8] : 0);
    for (uint8_t b : {0x0F, 0xFF})
        decide_[b] = opcode;
    for (uint8_t b : {0x9D, 0xCF, 0xFB})
        decide_[b] = sets_if;
    eflags_complete_ = profile.cpu == CpuClass::pentium;
    for (int b = 0xD8; b <= 0xDF; ++b)
        if (!profile.fpu || b == 0xDA || b == 0xDB || b == 0xDF) decide_[b] = opcode;
    for (int b = 0; b < 0x10000; ++b) {
        const uint8_t op = (uint8_t)b, m = (uint8_t)(b >> 8);
        const int field = m >> 3 & 7;
        uint8_t look = decide_[op] == opcode ? look_first : 0;
        if (op == 0x0F)
            look = m == 0x08 || m == 0x09 || m == 0xB0 || m == 0xB1 || m == 0xC0 || m == 0xC1 ||
                   (m >= 0xC8 && m <= 0xCF) || m == 0x01 || m == 0xA2 || m == 0x31 || m == 0x30 ||
                   m == 0x32 || m == 0xC7 || (m >= 0x40 && m <= 0x4F) || m == 0x33;
        else if (op == 0xFF)
            look = m >= 0xC0 && (field == 3 || field == 5);
        else if (decide_[op] == prefix)
            look = decide_[m] ? look_first : 0; // decide looks past them all
        else if (decide_[op] == sets_if)
            look = look_after;
        look_at_[b] = look;
    }
    act_ = Act::none;
    fix_eflags_ = pending_ = watch_ = false;
    last_address_ = ~0ull;
    uc_mem_map_ptr(uc_, 0, memory_size, UC_PROT_ALL, memory());
    // No exit address: a slice ends by its count or a hook. (Given one,
    // unicorn drops the translated code there at every start.)
    uc_ctl_exits_enable(uc_);
    uint64_t nowhere = memory_size + 0x10000;
    uc_ctl_set_exits(uc_, &nowhere, 1);
    // One hook of a kind is called straight from the translated code; a
    // second would put the library's walk of its list before each call.
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_BLOCK, (void *)block_hook, this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INTR, (void *)interrupt_hook, this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)in_hook, this, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)out_hook, this, 1, 0, UC_X86_INS_OUT);
    for (Block &b : blocks_)
        b = Block{};
    stepping_ = false;

    uc_mem_protect(uc_, 0xB8000, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, (void *)screen_hook, this, 0xB8000, 0xB8FFF);
    instructions = port_accesses = 0;
    bus_ns = 0;
    executed_ = limit_ = 0;
    base_ = extra_ = 0;
    last_idle_ = 0;
    code_stores_at_flush_ = stores_on_code.load(std::memory_order_relaxed);
    schedule_service();
}

// ---- the CPU loop

void Pc386::stop() {
    if (stopping_) return;
    stopping_ = true;
    uc_emu_stop(uc_);
}

Outcome Pc386::run(const std::vector<uint8_t> &com, const std::vector<std::string> &args) {
    Regs r;
    if (com.empty()) end(Outcome::fault, -1, "not a .COM program that fits in a segment");
    if (outcome != Outcome::running || !load(com, args, r)) return outcome;
    set_regs(r);
    next_due_ = 0;
    while (outcome == Outcome::running) {
        if (now >= next_due_) {
            // The screen is looked at when something may look at it: a
            // timed action, the terminal.
            if (service_board_only()) {
                board_served();
            } else {
                sync_screen();
                service();
                schedule_service();
            }
        }
        if (outcome != Outcome::running) break;
        interrupt();
        slice();
        if (!virtual_time) throttle();
    }
    sync_screen();
    abandon_child();
    close_files(); // DOS closes what a program leaves open
    return outcome;
}

// A slice stopped by its count leaves IP holding the linear address of the
// instruction it stopped at; IP is put back as an offset in CS.
void Pc386::resume_after_count() {
    if (counted_out_ == ~0ull) return;
    uint64_t cs = reg(UC_X86_REG_CS);
    set_reg(UC_X86_REG_EIP, (counted_out_ - cs * 16) & 0xFFFF);
}

// Runs instructions up to the next due event (at least one, at most 2000),
// each costing the profile's time, each port access the bus cycle. The
// interrupt hook may end the slice early (a service that waits, the end).
void Pc386::slice() {
    int64_t ns = profile.ns_per_instruction;
    int64_t left = next_due_ - now;
    limit_ = (uint64_t)std::clamp<int64_t>(left / ns, 1, 2000);
    executed_ = 0;
    base_ = now;
    extra_ = 0;
    stopping_ = false;
    // unicorn takes the start as a linear address in 16-bit mode
    auto start = [this] { return reg(UC_X86_REG_CS) * 16 + reg(UC_X86_REG_IP); };
    counted_out_ = ~0ull;
    block_ = nullptr;
    step_request_ = ~0ull;
    update_pending();
    act_ = Act::none;
    uc_err err = (uc_err)run_cpu(start());
    bool by_steps = false;
    // A block the host has to see instruction by instruction stopped the
    // CPU before it: it runs by steps, and the CPU goes on by blocks after.
    while (err == UC_ERR_OK && step_request_ != ~0ull && outcome == Outcome::running) {
        const uint64_t at = step_request_;
        step_request_ = ~0ull;
        stopping_ = false;
        if (!before(at)) break; // the slice stops before it
        set_reg(UC_X86_REG_EFLAGS, reg(UC_X86_REG_EFLAGS) | flag_tf);
        stepping_ = true;
        err = (uc_err)run_cpu(at);
        by_steps = stepping_;
        if (stepping_) end_steps();
    }
    if (outcome != Outcome::running && err == UC_ERR_EXCEPTION) {
        instructions += executed_; // the translator gave up
        now = time();
        return;
    }
    resume_after_count();
    if (stores_on_code.load(std::memory_order_relaxed) - code_stores_at_flush_ > 100'000) {
        uc_ctl_flush_tlb(uc_); // all translated code (the macro's name is a misnomer)
        code_stores_at_flush_ = stores_on_code.load(std::memory_order_relaxed);
    }
    bool halted = err == UC_ERR_OK && !stopping_ && counted_out_ == ~0ull &&
                  last_address_ < memory_size && memory()[last_address_] == 0xF4;
    if (err == UC_ERR_OK && act_ != Act::none && outcome == Outcome::running) act();
    if (halted) {
        // HLT waits for an interrupt: the clock goes to the next event. With
        // interrupts disabled none can come.
        if (!(reg(UC_X86_REG_EFLAGS) & 0x200)) {
            char text[96];
            std::snprintf(text, sizeof text, "HLT with interrupts disabled at %04X:%04X",
                          (unsigned)reg(UC_X86_REG_CS), (unsigned)(reg(UC_X86_REG_IP) - 1));
            end(Outcome::fault, -1, text);
        } else {
            idle(10'000'000);
        }
    }
    if (err == UC_ERR_INSN_INVALID) {
        // The instruction did not run: counted before it, or with its block.
        const uint64_t at = reg(UC_X86_REG_CS) * 16 + reg(UC_X86_REG_IP);
        uint64_t n;
        if (by_steps)
            --executed_;
        else if (count_before(at, n))
            executed_ = n;
    }
    instructions += executed_;
    now = time();
    if (err == UC_ERR_INSN_INVALID && outcome == Outcome::running) {
        // unicorn ends the run at an invalid opcode instead of raising #UD:
        // the exception is taken here, IP at the instruction.
        exception(6, (uint16_t)reg(UC_X86_REG_IP));
        return;
    }
    if (err != UC_ERR_OK && outcome == Outcome::running) {
        char text[160];
        std::snprintf(text, sizeof text, "%s at %04X:%04X", uc_strerror(err),
                      (unsigned)reg(UC_X86_REG_CS), (unsigned)reg(UC_X86_REG_IP));
        end(Outcome::fault, -1, text);
    }
    if (virtual_time && now >= time_limit && outcome == Outcome::running)
        end(Outcome::timeout, -1, "the virtual clock ran out");
}

// Runs the CPU from a linear address until a hook stops it (or HLT).
int Pc386::run_cpu(uint64_t from) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0)) {
        running_cpu = nullptr;
        running_pc = nullptr;
        stepping_ = false;
        char text[128];
        std::snprintf(text, sizeof text, "code the CPU cannot translate in the block at %04X:%04X",
                      (unsigned)reg(UC_X86_REG_CS), (unsigned)reg(UC_X86_REG_IP));
        end(Outcome::fault, -1, text);
        return UC_ERR_EXCEPTION;
    }
    running_cpu = &jump;
    running_pc = this;
    const uc_err err = uc_emu_start(uc_, from, memory_size + 0x10000, 0, 0);
    running_pc = nullptr;
    running_cpu = nullptr;
    // stopped before running the store again
    if (block_rewritten_) rewritten_at(reg(UC_X86_REG_CS) * 16 + reg(UC_X86_REG_IP));
    return err;
}

void Pc386::fail(const std::string &why) {
    std::fprintf(stderr, "tolvarn386: %s\n", why.c_str());
    std::exit(3);
}

void Pc386::on_outside(uint64_t address) {
    if (emu::dos_child_code(*this, address)) return;
    char text[96];
    std::snprintf(text, sizeof text, "a jump to %05llX, outside the program's memory",
                  (unsigned long long)address);
    end(Outcome::fault, -1, text);
}

// ---- counting by blocks
//
// The CPU calls on_block as each block of translated code starts, with its
// size in bytes; the block's instructions are counted there at once, found
// by decoding its bytes (once, then from a cache kept until code changes).
// Where the host has to see instructions one at a time, the block is run
// by steps instead: the slice's count ends inside it, it does string I/O,
// the host decides one of its instructions, or a request waits for the
// boundary where it may be taken. (IN and OUT run with their block: each
// is counted at its own place while the port is served, and the CPU stops
// right after one when that is where the host must look.) The CPU stops
// before such a block, and the slice runs it with the trap flag set, the
// host's own: the CPU then translates one instruction a block, the flag in
// the key of its translations, and traps after each (on_step). The program
// never sees the flag: it is cleared in what PUSHF stores, and before any
// interrupt.

void Pc386::on_block(uint64_t address, uint32_t size) {
    // Code anywhere but in the program's 64 KiB and the BIOS is a runaway
    // (or a child program's, which DOS knows).
    const uint64_t program = (uint64_t)Machine::psp_segment * 16;
    if (address - program >= 0x10000 && address - 0xF0000 >= 0x10000) on_outside(address);
    if (block_rewritten_) rewritten_at(address);
    if (stopping_ | stepping_) return;
    // The CPU translates only mapped memory: both pages are in the table.
    const uint32_t generation =
        page_changes[address >> 12] + page_changes[(address + size - 1) >> 12];
    Block &slot = blocks_[(address ^ address >> 12) & (block_slots - 1)];
    const Block &b = slot.address == address && slot.size == size && slot.generation == generation
                         ? slot
                         : decode_block(slot, address, size, generation);
    const uint64_t left = limit_ - executed_;
    const uint8_t now = step_always | (uint8_t)pending_ << 1 | (uint8_t)watch_ << 2;
    if (b.count > left || (b.steps & now)) return step_block(b, address, size, left);
    block_ = &b;
    block_before_ = executed_;
    block_ios_ = 0;
    executed_ += b.count;
    last_address_ = address + b.last; // STI and MOV SS end a block
}

// The running block stored over its own bytes: the CPU drops its
// translation and runs again from the store, which it has not finished.
void Pc386::rewritten_at(uint64_t address) {
    block_rewritten_ = false;
    uint64_t n;
    if (count_before(address, n)) executed_ = n;
}

// A block the host has to see instruction by instruction (or the slice's
// count ran out before it): the CPU stops before it.
void Pc386::step_block(const Block &b, uint64_t address, uint32_t size, uint64_t left) {
    block_ = nullptr;
    if (left == 0)
        counted_out_ = address;
    else {
        step_request_ = step_from_ = address;
        step_end_ = address + size;
        // Stepped only while the host watches each boundary: the steps end
        // when it stops watching, and the CPU goes on by blocks from there.
        steps_watched_ = b.count <= left && !(b.steps & step_always) &&
                         !(pending_ && (b.steps & step_if_pending));
    }
    stop();
}

// Decodes the block at `address` of `size` bytes into `b`.
const Pc386::Block &Pc386::decode_block(Block &b, uint64_t address, uint32_t size,
                                        uint32_t generation) {
    b = Block{};
    b.address = (uint32_t)address;
    b.size = (uint16_t)size;
    b.generation = generation;
    if (size > 0xFFFF) return b;
    uint32_t at = 0, count = 0;
    uint8_t steps = step_if_watched;
    while (at < size) {
        const Instruction in = decode(mem_ + address + at, size - at);
        if (in.length == 0 || count == 0xFFFF) return b; // the CPU knows it: by steps
        const uint8_t kind = look_at_[in.op | in.next << 8];
        if (in.io) {
            // IN and OUT run with the block, each at its own count; string
            // I/O and a block of many by steps.
            if (!io_in_blocks || b.ios == max_ios || in.op < 0xE4 || count > 0xFF)
                steps |= step_always;
            else
                b.io[b.ios++] = (uint8_t)count;
        }
        if (kind & look_first) steps |= step_always;
        if (kind & look_after)
            steps |=
                in.operand32 && in.op != 0xFB && !eflags_complete_ ? step_always : step_if_pending;
        b.last = (uint16_t)at;
        at += in.length;
        ++count;
    }
    if (at != size) return b; // not the CPU's reading of the bytes: by steps
    b.count = (uint16_t)count;
    b.steps = steps;
    return b;
}

// The slice's count before the instruction at `at`, when it is in the block
// counted last (a fault inside it: what follows did not run).
bool Pc386::count_before(uint64_t at, uint64_t &count) const {
    if (!block_ || at < block_->address || at >= block_->address + block_->size) return false;
    count = block_before_;
    for (uint64_t p = block_->address; p < at; ++count) {
        const Instruction in = decode(mem_ + p, (uint32_t)(at - p));
        if (in.length == 0) break;
        p += in.length;
    }
    return true;
}

// Before an instruction run by steps: the slice's count, then (rarely) the
// slow look: a request to take here, or an opcode the host decides. False:
// the slice stops before it.
bool Pc386::before(uint64_t address) {
    if (++executed_ > limit_) {
        executed_ = limit_;
        counted_out_ = address;
        stop();
        return false;
    }
    // -m16 code puts size and segment prefixes on most instructions:
    // the opcode after up to two says (memory has slack past its end).
    const uint8_t *p = mem_ + address;
    uint16_t two;
    std::memcpy(&two, p, 2);
    p += skip_[two];
    std::memcpy(&two, p, 2);
    const uint8_t kind = look_at_[two];
    if (watch_ | kind) {
        slow_code(address, kind, (size_t)(p - mem_ - address));
        return !stopping_;
    }
    last_address_ = address;
    return true;
}

// The trap after an instruction run by steps (the one at last_address_).
void Pc386::on_step() {
    if (stopping_) return;
    const uint64_t cs = reg(UC_X86_REG_CS), ip = reg(UC_X86_REG_IP);
    const uint64_t address = cs * 16 + ip;
    bool flag_lost = false;
    if (last_address_ < memory_size) {
        const Instruction in = decode(mem_ + last_address_, 15);
        if (in.op == 0x9C) {
            // PUSHF stored the host's trap flag
            const uint32_t at = linear((uint16_t)reg(UC_X86_REG_SS), (uint16_t)reg(UC_X86_REG_SP));
            put16(at, (uint16_t)(get16(at) & ~flag_tf));
        } else if (in.op == 0x9D || in.op == 0xCF) {
            // POPF and IRET load the program's: set, it is the program's
            // own single-stepping from here on
            if (reg(UC_X86_REG_EFLAGS) & flag_tf) {
                stepping_ = false;
                return;
            }
            flag_lost = true;
        }
    }
    if ((address < step_from_ || address >= step_end_ || steps_watched_) && !watch_) {
        // Out of the block: on by blocks
        if (flag_lost)
            stepping_ = false;
        else
            end_steps();
        return;
    }
    if (flag_lost) set_reg(UC_X86_REG_EFLAGS, reg(UC_X86_REG_EFLAGS) | flag_tf);
    before(address);
}

void Pc386::end_steps() {
    stepping_ = false;
    set_reg(UC_X86_REG_EFLAGS, reg(UC_X86_REG_EFLAGS) & ~flag_tf);
}

// A pending IRQ is acknowledged and entered through the vector table while
// the CPU's interrupt flag is set.
void Pc386::interrupt() {
    if (!pic.intr() || shadowed() || !(reg(UC_X86_REG_EFLAGS) & flag_if)) return;
    uint8_t vector = pic.acknowledge();
    if (vector == 0x08) pic.set_line(0, false);
    deliver(vector, (uint16_t)reg(UC_X86_REG_IP));
}

// What the CPU does for an interrupt: FLAGS, CS and IP onto the stack, IF
// and TF cleared, CS:IP from the vector table.
void Pc386::deliver(uint8_t vector, uint16_t return_ip) {
    uint16_t flags = (uint16_t)reg(UC_X86_REG_EFLAGS);
    push(flags);
    push((uint16_t)reg(UC_X86_REG_CS));
    push(return_ip);
    set_reg(UC_X86_REG_EFLAGS, flags & ~0x300u);
    uint32_t v = this->vector(vector);
    set_reg(UC_X86_REG_CS, v >> 16);
    set_reg(UC_X86_REG_IP, v & 0xFFFF);
    last_address_ = ~0ull; // no STI shadow over the handler's first instruction
}

// STI and loads of SS hold interrupts off for the instruction after them.
bool Pc386::shadowed() const {
    if (last_address_ >= memory_size - 1) return false;
    uint8_t op = mem_[last_address_];
    return op == 0xFB || op == 0x17 || (op == 0x8E && ((mem_[last_address_ + 1] >> 3) & 7) == 2);
}

// The instructions before() does not pass at once: a look first, when
// something is pending or the host may decide it; and for one that may set
// IF or EFLAGS' upper bits, a look again at the next boundary.
void Pc386::slow_code(uint64_t address, uint8_t kind, size_t prefixes) {
    if ((watch_ || (kind & look_first)) && !look(address)) return; // the slice stops here
    if (kind & look_after)
        after_flags(mem_[address + prefixes], std::memchr(mem_ + address, 0x66, prefixes));
    last_address_ = address;
}

// After STI, POPF or IRET a pending request may be taken (one instruction
// later for STI); POPFD and IRETD may set bits this class lacks.
void Pc386::after_flags(uint8_t op, bool operand32) {
    watch_ |= pending_;
    if (operand32 && op != 0xFB && !eflags_complete_) fix_eflags_ = watch_ = true;
}

// The slow look before an instruction: EFLAGS bits this class lacks are
// cleared after the POPFD or IRETD that set them; a pending request is taken
// at this boundary when IF allows (at once after POPF, IRET or an unmask, one
// instruction after STI); an opcode the host decides stops the slice before
// it. False: the slice stops here.
bool Pc386::look(uint64_t address) {
    if (fix_eflags_) {
        fix_eflags_ = false;
        watch_ = pending_;
        uint64_t f = reg(UC_X86_REG_EFLAGS);
        uint64_t fixed = f & ~(profile.cpu == CpuClass::i386 ? flag_ac | flag_id : flag_id);
        if (fixed != f) set_reg(UC_X86_REG_EFLAGS, fixed);
    }
    bool take = false;
    if (pending_ && executed_ > 1 && !shadowed()) {
        // With IF clear nothing can be taken until an instruction that may
        // set it has run (STI, POPF, IRET: the host watches after them), a
        // service returns, or an unmask or a new request comes.
        take = reg(UC_X86_REG_EFLAGS) & flag_if;
        if (!take) watch_ = false;
    }
    if (!take && decide_[mem_[address]]) decide(address);
    if (!take && act_ == Act::none) return true;
    --executed_; // it has not run
    counted_out_ = address;
    stop();
    return false;
}

// What this CPU class does with the instruction at `address` that unicorn's
// model would run differently: act_ says, or stays none.
void Pc386::decide(uint64_t address) {
    if (address + 24 > memory_size) return; // the top of the HMA runs as it is
    const uint8_t *p = mem_ + address;
    size_t n = 0;
    bool operand32 = false, address32 = false;
    for (; decide_[p[n]] == prefix && n < 14; ++n) {
        operand32 |= p[n] == 0x66;
        address32 |= p[n] == 0x67;
    }
    if (decide_[p[n]] == sets_if) return after_flags(p[n], operand32);
    if (decide_[p[n]] != opcode) return; // most of them: an operand size prefix
    const uint8_t op = p[n], m = p[n + 1];
    const int field = m >> 3 & 7;
    const CpuClass c = profile.cpu;
    const bool is386 = c == CpuClass::i386, p5 = c == CpuClass::pentium;
    Act a = Act::none;
    if (op == 0x0F) {
        const int reg2 = p[n + 2] >> 3 & 7;
        if (m == 0x08 || m == 0x09 || m == 0xB0 || m == 0xB1 || m == 0xC0 || m == 0xC1 ||
            (m >= 0xC8 && m <= 0xCF) || (m == 0x01 && reg2 == 7 && p[n + 2] < 0xC0))
            a = is386 ? Act::invalid : Act::none; // the 486's additions
        else if (m == 0xA2)
            a = p5 ? Act::cpuid : Act::invalid;
        else if (m == 0x31)
            a = p5 ? Act::rdtsc : Act::invalid;
        else if (m == 0x30 || m == 0x32 || (m == 0xC7 && reg2 == 1))
            a = p5 ? Act::none : Act::invalid; // the Pentium's
        else if ((m >= 0x40 && m <= 0x4F) || m == 0x33)
            a = Act::invalid; // the next generation's
    } else if (op == 0xFF) {
        if (m >= 0xC0 && (field == 3 || field == 5)) a = Act::invalid; // far, through a register
    } else if (op >= 0xD8 && op <= 0xDF) {
        if (!profile.fpu) {
            // Nothing answers on the bus: the ESC instruction does nothing,
            // unless CR0.EM asks for it to be emulated.
            a = reg(UC_X86_REG_CR0) & 4 ? Act::no_fpu : Act::skip;
            act_length_ = (uint16_t)(n + 1 + (size_t)operand_length(p + n + 1, address32));
        } else if (m >= 0xC0 && ((op == 0xDA && m < 0xE0) || (op == 0xDB && m < 0xE0) ||
                                 (op == 0xDB && m >= 0xE8 && m < 0xF8) ||
                                 (op == 0xDF && m >= 0xE8 && m < 0xF8))) {
            a = Act::invalid; // FCMOVcc, FCOMI and FUCOMI came later
        }
    }
    act_ = a;
}

// The host's part of the instruction the slice stopped before, IP at it.
void Pc386::act() {
    const Act a = act_;
    act_ = Act::none;
    const uint16_t ip = (uint16_t)reg(UC_X86_REG_IP);
    switch (a) {
    case Act::none: return;
    case Act::invalid: return exception(6, ip);
    case Act::no_fpu: return exception(7, ip);
    case Act::skip: set_reg(UC_X86_REG_IP, (uint16_t)(ip + act_length_)); return;
    case Act::cpuid: {
        // A P54C: "GenuineIntel", family 5 model 2; FPU, VME, DE, PSE, TSC,
        // MSR, MCE, CX8, and no CMOV.
        uint32_t leaf = (uint32_t)reg(UC_X86_REG_EAX);
        uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (leaf == 0) {
            eax = 1, ebx = 0x756E6547, edx = 0x49656E69, ecx = 0x6C65746E;
        } else if (leaf == 1) {
            eax = 0x052C, edx = 0x01BF;
        }
        set_reg(UC_X86_REG_EAX, eax);
        set_reg(UC_X86_REG_EBX, ebx);
        set_reg(UC_X86_REG_ECX, ecx);
        set_reg(UC_X86_REG_EDX, edx);
        set_reg(UC_X86_REG_IP, (uint16_t)(ip + 2));
        return;
    }
    case Act::rdtsc: {
        // The clocks of a 133 MHz part on the emulated clock: repeatable.
        uint64_t tsc = (uint64_t)time() * 133 / 1000;
        set_reg(UC_X86_REG_EAX, tsc & 0xFFFFFFFF);
        set_reg(UC_X86_REG_EDX, tsc >> 32);
        set_reg(UC_X86_REG_IP, (uint16_t)(ip + 2));
        return;
    }
    }
}

// A CPU exception, IP at the instruction that caused it: entered through the
// vector table, or the end of the run when the vector is still the BIOS's.
void Pc386::exception(uint8_t intno, uint16_t ip) {
    if (vector(intno) == Machine::stub(intno)) {
        static const char *const names[] = {"divide error",   "debug",          "NMI",
                                            "breakpoint",     "overflow",       "bound range",
                                            "invalid opcode", "no coprocessor", "double fault"};
        char text[128];
        std::snprintf(text, sizeof text, "CPU exception %02X (%s) at %04X:%04X, no handler", intno,
                      intno < 9 ? names[intno] : "protection", (unsigned)reg(UC_X86_REG_CS), ip);
        end(Outcome::fault, -1, text);
        return;
    }
    deliver(intno, ip);
}

// A service's "not yet": the INT runs again, after the clock has moved on
// with interrupts enabled, as DOS waits, and after DOS's idle hook.
void Pc386::again(const Again &a, uint16_t int_ip) {
    set_reg(UC_X86_REG_IP, int_ip);
    set_reg(UC_X86_REG_EFLAGS, reg(UC_X86_REG_EFLAGS) | 0x200);
    if (a.at_most >= 0) idle(a.at_most);
    if (a.idle_hook) deliver(0x28, int_ip);
}

// Every INT instruction and CPU exception comes here, IP already past an
// INT. A service whose stub the vector still points at, or whose stub runs
// (the program chained to it), is served here; any other vector is entered.
void Pc386::on_interrupt(uint32_t intno) {
    if (intno == io_exit) {
        // IP at the IN or OUT, which has run
        const uint64_t at = reg(UC_X86_REG_CS) * 16 + reg(UC_X86_REG_IP);
        set_reg(UC_X86_REG_IP, (reg(UC_X86_REG_IP) + decode(mem_ + at, 15).length) & 0xFFFF);
        stop();
        return;
    }
    const bool by_steps = stepping_;
    if (stepping_) {
        if (intno == 1) return on_step();
        end_steps(); // what comes next starts a block of its own
    }
    uint16_t cs = (uint16_t)reg(UC_X86_REG_CS);
    uint16_t ip = (uint16_t)reg(UC_X86_REG_IP);
    uint32_t at = (uint32_t)cs * 16 + ip;
    bool software = intno < 256 && at >= 2 && memory()[at - 2] == 0xCD && memory()[at - 1] == intno;
    bool int3 = intno == 3 && at >= 1 && memory()[at - 1] == 0xCC;
    uint32_t stub = Machine::stub(intno);
    if (!software && !int3) {
        // IP at the instruction: it counts, what follows in its block not
        uint64_t n;
        if (!by_steps && count_before(at, n)) executed_ = n + 1;
        return exception((uint8_t)intno, ip);
    }
    bool own_stub = ((uint32_t)cs << 16 | (uint16_t)(ip - 2)) == stub;
    if (own_stub || vector(intno) == stub) {
        now = time();
        const Regs before = regs();
        Regs r = before;
        serving_ = true; // the BIOS's and DOS's own port accesses are not the program's
        Again a = emu::serve(*this, (uint8_t)intno, r);
        serving_ = false;
        set_regs(r, &before);
        update_pending();
        if (a.active) last_idle_ = instructions_now();
        if (a.wait) return again(a, (uint16_t)(ip - 2));
        if (a.chain >= 0) return deliver((uint8_t)a.chain, r.ip);
        if (a.idle) {
            // When the program did next to nothing since the last such poll,
            // it is waiting, and the clock goes to the next event.
            uint64_t n = instructions_now();
            bool spinning = n - last_idle_ <= 1000;
            last_idle_ = n;
            if (spinning && idle(emu::idle_poll_ns) && intno == 0x16) {
                // A key ended the wait and has been served: the poll
                // answers as things stand, and the program goes on to it.
                Regs answer = before;
                serving_ = true;
                emu::serve(*this, 0x16, answer);
                serving_ = false;
                set_regs(answer, &r); // over the first answer's registers
                update_pending();
            }
        }
        return;
    }
    deliver((uint8_t)intno, ip);
}

// ---- time for a person

void Pc386::throttle() {
    // The emulated clock may run up to 5 ms ahead of the host's; beyond that
    // the host sleeps until it is 1 ms ahead, waking for a key or a peer.
    const int64_t lead = 5'000'000, low = 1'000'000;
    if (now <= host_seen() + lead) return;
    if (now <= host_now() + lead) return;
    if (sleep_until(now - low)) next_due_ = std::min(next_due_, next_event());
}

// Called from a service that found nothing to do (INT 16h with no key, the
// idle calls): the clock goes to the next event, at most `at_most` on, and the
// slice ends so that what falls due is served. A key that ends a wait on the
// host is served at once instead and the slice goes on (true): the key's way
// to the line is the program's own, without a stop and a new slice first.
bool Pc386::idle(int64_t at_most) {
    int64_t t = time();
    sync_screen();
    int64_t until = idle_until(t, at_most);
    next_due_ = std::min(next_due_, next_event()); // woken early: a key, a peer
    jump_to(until);
    if (key_woke && outcome == Outcome::running) {
        now = time();
        service();
        schedule_service();
        if (outcome == Outcome::running) {
            after_access(); // a request it raised, the next event nearer
            return true;
        }
    }
    stop();
    return false;
}

// ---- registers

uint64_t Pc386::reg(int id) const {
    uint64_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Pc386::set_reg(int id, uint64_t value) {
    uc_reg_write(uc_, id, &value);
}

void Pc386::push(uint16_t value) {
    uint16_t sp = (uint16_t)(reg(UC_X86_REG_SP) - 2);
    set_reg(UC_X86_REG_SP, sp);
    put16(Machine::linear((uint16_t)reg(UC_X86_REG_SS), sp), value);
}

namespace {
constexpr int reg_ids[] = {UC_X86_REG_AX, UC_X86_REG_BX,    UC_X86_REG_CX, UC_X86_REG_DX,
                           UC_X86_REG_SI, UC_X86_REG_DI,    UC_X86_REG_BP, UC_X86_REG_SP,
                           UC_X86_REG_DS, UC_X86_REG_ES,    UC_X86_REG_SS, UC_X86_REG_CS,
                           UC_X86_REG_IP, UC_X86_REG_EFLAGS};
constexpr int reg_count = sizeof reg_ids / sizeof reg_ids[0];
// The fields of Regs in the order of reg_ids.
constexpr uint16_t Regs::*reg_fields[reg_count] = {
    &Regs::ax, &Regs::bx, &Regs::cx, &Regs::dx, &Regs::si, &Regs::di, &Regs::bp,
    &Regs::sp, &Regs::ds, &Regs::es, &Regs::ss, &Regs::cs, &Regs::ip, &Regs::flags};
} // namespace

Regs Pc386::regs() const {
    uint64_t v[reg_count] = {};
    void *p[reg_count];
    for (int i = 0; i < reg_count; ++i)
        p[i] = &v[i];
    uc_reg_read_batch(uc_, const_cast<int *>(reg_ids), p, reg_count);
    Regs r;
    for (int i = 0; i < reg_count; ++i)
        r.*reg_fields[i] = (uint16_t)v[i];
    return r;
}

// The upper halves of the 32-bit registers and the flags stay as they were.
// Given the registers as they were, only those that changed are written:
// a service changes two or three, and each write costs the library a
// lookup (IP's a new start of translated code).
void Pc386::set_regs(const Regs &r, const Regs *was) {
    int ids[reg_count];
    uint64_t v[reg_count];
    void *p[reg_count];
    int n = 0;
    for (int i = 0; i < reg_count; ++i) {
        const uint16_t value = r.*reg_fields[i];
        if (was && value == was->*reg_fields[i]) continue;
        ids[n] = reg_ids[i];
        // FLAGS is the low half of EFLAGS: the upper half stays as it is
        v[n] =
            reg_ids[i] == UC_X86_REG_EFLAGS ? (reg(UC_X86_REG_EFLAGS) & ~0xFFFFull) | value : value;
        p[n] = &v[n];
        ++n;
    }
    if (n) uc_reg_write_batch(uc_, ids, p, n);
}

// Translations of code in the range are dropped, where a page of it held
// code: the next run of it is translated from what memory holds now.
void Pc386::host_wrote(uint32_t at, uint32_t n) {
    if (!uc_ || n == 0 || at >= memory_size) return;
    const uint64_t end = std::min<uint64_t>((uint64_t)at + n, memory_size);
    for (uint64_t page = at >> 12; page <= (end - 1) >> 12; ++page)
        if (held_code(page)) {
            uc_ctl_remove_cache(uc_, at, end);
            code_changed(at, end - 1);
            return;
        }
}

// ---- the bus, and the screen

bool Pc386::program_running() const {
    return !serving_ && reg(UC_X86_REG_CS) != bios_segment;
}

// A request the access raised is taken at the next boundary (look); the
// bus time it took brings the next due event nearer by instructions.
void Pc386::after_access() {
    update_pending();
    int64_t left = next_due_ - time();
    uint64_t most = executed_ + (uint64_t)std::max<int64_t>(0, left / profile.ns_per_instruction);
    limit_ = std::min(limit_, most);
}

// An IN or OUT in a block that runs by its count: the count is the
// instruction's own while it runs, and the CPU stops after it when a
// request can be taken there, the next event falls before the block's end,
// or the access stopped the run.
void Pc386::io_starts() {
    if (stepping_ || !block_ || block_ios_ == block_->ios) return;
    in_block_io_ = true;
    executed_ = block_before_ + block_->io[block_ios_++] + 1;
}

void Pc386::io_ends() {
    if (!in_block_io_) return;
    in_block_io_ = false;
    const uint64_t end = block_before_ + block_->count;
    if (stopping_ || limit_ < end || (pending_ && (reg(UC_X86_REG_EFLAGS) & flag_if)))
        io_exit_ = true;
    else
        executed_ = end;
}

uint8_t Pc386::port_in(uint16_t port) {
    io_starts();
    ++port_accesses;
    extra_ += io_cost;
    bus_ns += io_cost;
    now = time();
    uint8_t v = in(port, instructions + executed_, program_running());
    after_access();
    io_ends();
    return v;
}

void Pc386::port_out(uint16_t port, uint8_t value) {
    io_starts();
    ++port_accesses;
    extra_ += io_cost;
    bus_ns += io_cost;
    now = time();
    out(port, value, instructions + executed_, program_running());
    after_access();
    io_ends();
}

// A store to the screen's page, which the CPU does not make itself: the
// page is mapped read-only so that only these stores leave its fast path.
void Pc386::screen_written(uint64_t address, int size, int64_t value) {
    const uint64_t v = (uint64_t)value; // little-endian, as the guest's
    std::memcpy(memory() + address, &v, std::min<uint64_t>((uint64_t)size, 0xB9000 - address));
    video.poke((uint32_t)(address - Machine::screen_at), size, (uint64_t)value);
}

} // namespace cpu386
