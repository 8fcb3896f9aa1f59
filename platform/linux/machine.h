// The emulated PC (pc/) as the natively compiled program meets it: a CPU
// that is the program itself, with its interrupt flag, and its platform
// calls made operations on the PC: port accesses on its bus, BIOS and DOS
// calls through the same services with the registers filled in, memory
// and the screen in guest memory.
//
// Every platform call the program makes is one step of the machine: the clock
// moves on, devices whose time has come act, and a pending interrupt is taken
// while the interrupt flag is set, so interrupts fall between any two calls.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pc/machine.h"
#include "pc/services.h"

namespace emu {

class Pc : public Machine {
  public:
    // ---- configuration (set before run)
    int64_t call_cost = 100;   // ns per other platform call
    size_t heap_limit = 60000; // bytes the program's heap may hand out

    // ---- state
    uint64_t calls = 0;
    bool iflag = true;
    // STI with the flag clear lets no interrupt in before the next
    // instruction has run: the step that begins the call after it (this
    // call number) is the boundary right after STI, and takes none.
    uint64_t sti_shadow = 0;
    int in_interrupt = 0;

    // Resets everything to a machine just booted, with the configuration kept.
    void boot();
    // Loads and runs the program with these arguments until it ends. A test
    // may run a program of its own instead.
    Outcome run(const std::vector<std::string> &args, int (*entry)(void) = nullptr);

    // ---- scheduling (tests and devices)
    void at_call(uint64_t call, std::function<void()> action);
    // Lets `ns` pass as the BIOS would while waiting: events and interrupts
    // are taken as they fall due.
    void pass(int64_t ns);

    // ---- the machine's side of the platform calls
    [[gnu::always_inline]] inline void step(int64_t cost) {
        if (count_call(cost)) [[unlikely]]
            step_due();
    }
    // The call's share of a step: counts it and moves the clock on; true when
    // something is due (step_due), which most calls find not.
    [[gnu::always_inline]] inline bool count_call(int64_t cost) {
        ++calls;
        // Real time is read every 64th call: a clock read costs as much as a
        // port access, and 64 calls take well under a character's time at the
        // chip's top rate. The emulated clock may be ahead of it (see idle),
        // never behind.
        if (virtual_time)
            now += cost;
        else if ((calls & 63) == 0)
            return true;
        return now >= next_look_;
    }
    // The rest of a step, out of the way of the calls that need none of it.
    [[gnu::noinline]] void step_due() {
        if (!virtual_time && (calls & 63) == 0) now = std::max(now, host_now());
        if (now >= next_due_ || calls == next_call_) step_service();
        if (iflag && pic.intr() && calls != sti_shadow) interrupt();
        look_again();
    }
    // When the calls next need a look: the devices' time, or every call
    // while a counted action waits or an interrupt may be taken (one STI
    // shadow lets a call through without it). Whatever sets the interrupt
    // flag looks at once (look_now); the PIC does as INTR rises.
    void look_again() { next_look_ = next_call_ || (iflag && pic.intr()) ? INT64_MIN : next_due_; }
    void look_now() { next_look_ = INT64_MIN; }
    // A wait inside a call (the BIOS's, DOS's) lets an interrupt in.
    void interrupt_point() {
        if (iflag && pic.intr() && calls != sti_shadow) interrupt();
    }
    void step_service();
    void interrupt();
    void reschedule();
    // The rule: a stop never jumps past a frame that owns something. `end`
    // only records it and returns; the stop is acted on by the next step
    // that no `Hold` is live under (step_service), which longjmps to the
    // innermost boundary: the run itself, or a call of the program's code
    // from a held frame (call_program). Between the two lie only the
    // program's own frames and the machine's, none with a destructor. A
    // frame that owns an object, or must undo what it did, holds the PC
    // across anything that can step, and its waits end once `stopping`.
    bool stopping = false; // a stop is recorded and not yet acted on
    struct Hold {
        Hold();
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
    };
    // Runs the program's code (a handler, its background work) from the
    // machine: a stop inside comes back here when a frame below is held.
    void call_program(void (*code)(void)) {
        // Unheld, the frames down to the boundary below own nothing: a stop
        // may jump over this one too.
        if (!hold_) return code();
        call_held(code);
    }
    // The keyboard loop's poll found nothing: time may pass. True when a key
    // ended a wait on the host and has been served.
    bool idle();
    // A BIOS or DOS call of the program's platform: INT n with these
    // registers, its waits taken here with interrupts coming in.
    Again call(uint8_t n, Regs &r) {
        step(call_cost);
        return served(n, r);
    }
    // The call's service, once stepped.
    Again served(uint8_t n, Regs &r);
    // The keyboard loop's poll, INT 16h 01h, when nothing is typed and
    // nothing is on its way in (the commonest call): answered as the BIOS
    // answers it, without the registers. False, having stepped, when there
    // may be a key: served() then answers it.
    bool poll_finds_nothing() {
        step(call_cost);
        if (!keyboard_nothing_typed(*this)) return false;
        // As polled_empty() and answered(); a key that ended the wait has
        // been served, and the poll answers as things stand.
        if (iflag && !stopping && idle()) return keyboard_nothing_typed(*this);
        return true;
    }
    // INT n as the CPU makes it: through the vector table, to the
    // program's handler or the BIOS's.
    void dispatch(uint8_t vector);
    // A far call of an interrupt handler's address (chaining to an old vector).
    void call_far(uint32_t address, uint8_t vector);
    uint32_t register_isr(void (*handler)(void));
    // The transfer area for the program's buffers in DOS calls, inside its
    // own segment (the program's code and data live in the host).
    static constexpr uint16_t transfer_offset = 0x1000, transfer_size = 0xE000;
    static constexpr uint16_t entries_offset = 0xF000; // the program's interrupt entries

  protected:
    void halt() override;

  private:
    uint64_t next_call_ = 0;
    std::multimap<uint64_t, std::function<void()>> counted_;
    std::vector<void (*)(void)> handlers_;
    uint64_t last_idle_call_ = 0;       // calls outside interrupt handlers at the last idle
    uint64_t handler_calls_ = 0;        // calls made inside interrupt handlers
    std::jmp_buf *stop_jump_ = nullptr; // the innermost boundary of a run
    int hold_ = 0;                      // held frames above that boundary
    [[noreturn]] void act_on_stop();
    [[gnu::noinline]] bool idle_on_host();
    void call_held(void (*code)(void));
    void wait_for(const Again &a);
    Again serve_waiting(uint8_t n, Regs &r);
    Again answered(const Again &a);
    // The flags a call finds: the program's interrupt flag among them.
    void take_flags(Regs &r) const {
        r.flags = (uint16_t)((r.flags & ~Regs::iflag) | (iflag ? Regs::iflag : 0));
    }
    friend struct Hold;
};

extern Pc pc;

// A platform call as one step and its operation: what is due taken out of
// line before the operation there, so that the usual call needs no frame
// (both ways end in a jump).
template <auto op, typename... Args> [[gnu::noinline]] auto op_after_due(Args... args) {
    pc.step_due();
    return op(args...);
}
template <auto op, typename... Args>
[[gnu::always_inline]] inline auto platform_call(Args... args) {
    if (pc.count_call(pc.call_cost)) [[unlikely]]
        return op_after_due<op>(args...);
    return op(args...);
}

inline Pc::Hold::Hold() {
    ++pc.hold_;
}
inline Pc::Hold::~Hold() {
    --pc.hold_;
}

// Whether a file of that name is open (the capture, for LOGFILE.TXT).
inline bool dos_writing(const char *name) {
    return pc.writing(name);
}

} // namespace emu
