// The emulated PC as the natively compiled program meets it: the devices
// (devices/) around a CPU that is the program itself, with its interrupt flag
// and vector table, the BIOS's defaults and a small DOS.
//
// Every platform call the program makes is one step of the machine: the clock
// moves on, devices whose time has come act, and a pending interrupt is taken
// while the interrupt flag is set, so interrupts fall between any two calls.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devices/board.h"
#include "devices/bus.h"
#include "devices/clock.h"
#include "devices/keyboard.h"
#include "devices/video.h"
#include "devices/pic.h"
#include "devices/small.h"
#include "devices/trace.h"

namespace emu {

class Terminal;
class KeyFeed;

// A bell rings for about two timer ticks, as the DOS build's does.
constexpr int64_t bell_ns = 110'000'000;

// The emulated DOS's command interpreter.
enum class Interpreter {
    // The user's own: $SHELL (else /bin/sh) in the user's terminal, and no
    // program file is searched for.
    user_shell,
    // Program files only, found by DOS's search of the current directory
    // and PATH; without one the start fails, not found.
    none,
};

struct Dos {
    std::string cwd = "."; // the current directory, on the host
    std::string path;      // PATH, directories separated by ':'
    Interpreter interpreter = Interpreter::user_shell;
    // A test's stand-in for the interpreter; it returns once pc.stopping.
    std::function<int()> child;
    size_t free_paragraphs = 0x8000;    // memory left for allocmem and children
    size_t heap_limit = 60000;          // bytes the program's heap may hand out
    size_t disk_free = SIZE_MAX;        // bytes files may still take: then the disk is full
    int64_t disk_stalled_until = 0;     // a slow disk: a file write waits till then, interrupts on
    int stdout_fd = -1;                 // when set, standard output is redirected to this host file
    int indos = 0;                      // the InDOS flag: DOS is busy
    void (*background)(void) = nullptr; // the program's work for idle calls and ticks
};

class Pc : public Clock {
  public:
    // ---- configuration (set before run)
    // ns per port access: an ISA bus cycle, about 1 us whatever the CPU (the
    // bus runs at about 8 MHz and an 8-bit I/O cycle takes several of its
    // clocks plus wait states). The board's chips are held for all of it.
    int64_t io_cost = 1000;
    int64_t call_cost = 100;              // ns per other platform call
    int64_t time_limit = 600'000'000'000; // virtual ns before a run is called stuck
    bool trace_ports = false;
    // Every speaker event kept, for tests. Otherwise the list holds only what
    // still sounds: the last tone switched, and the last bell while it rings.
    bool record_speaker = true;
    BoardConfig board_config;
    Dos dos;
    uint16_t start_cell = 0x0720; // what the screen holds at start-up: grey on black
    Terminal *terminal = nullptr; // a person's terminal, or none (headless)
    KeyFeed *feed = nullptr;      // keys from the host, paced to the PC

    // ---- state
    uint64_t calls = 0;
    uint64_t floating_reads = 0; // port reads that nothing answered: no board there
    bool iflag = true;
    // STI with the flag clear lets no interrupt in before the next
    // instruction has run: the step that begins the call after it (this
    // call number) is the boundary right after STI, and takes none.
    uint64_t sti_shadow = 0;
    int in_interrupt = 0;
    uint32_t ivt[256]; // far addresses
    Pic pic;
    Board board;
    I8042 kbc;
    Mc146818 cmos;
    uint8_t post = 0; // the last POST code written to 80h, read back
    Video video;
    LastScreen last_screen; // what the screen held before it was last cleared
    Keyboard keys;
    std::deque<uint16_t> typeahead; // keys waiting to enter the BIOS buffer
    std::vector<PortAccess> trace;
    std::vector<SpeakerEvent> speaker;
    Outcome outcome = Outcome::running;
    int exit_status = -1;
    std::string fault_text;

    // Resets everything to a machine just booted, with the configuration kept.
    void boot();
    // Loads and runs the program with these arguments until it ends. A test
    // may run a program of its own instead.
    Outcome run(const std::vector<std::string> &args, int (*entry)(void) = nullptr);

    // ---- scheduling (tests and devices)
    void at(int64_t when, std::function<void()> action);
    void at_call(uint64_t call, std::function<void()> action);
    // Lets `ns` pass as the BIOS would while waiting: events and interrupts
    // are taken as they fall due.
    void pass(int64_t ns);

    // ---- the machine's side of the platform calls
    [[gnu::always_inline]] inline void step(int64_t cost) {
        ++calls;
        // Real time is read every 64th call: a clock read costs as much as a
        // port access, and 64 calls take well under a character's time at the
        // chip's top rate. The emulated clock may be ahead of it (see idle),
        // never behind.
        if (virtual_time)
            now += cost;
        else if ((calls & 63) == 0)
            now = std::max(now, host_now());
        if (now >= next_due_ || calls == next_call_) service();
        if (iflag && pic.intr() && calls != sti_shadow) interrupt();
    }
    // A wait inside a call (the BIOS's, DOS's) lets an interrupt in.
    void interrupt_point() {
        if (iflag && pic.intr() && calls != sti_shadow) interrupt();
    }
    void service();
    void interrupt();
    void reschedule();
    // After a port access: the board may now have something due sooner. One
    // due later only makes service() come early, and it reschedules.
    void board_touched() { next_due_ = std::min(next_due_, board.next_event()); }
    // A wait saw the terminal's input ready: the next step looks at it.
    void key_waiting() { next_poll_ = next_due_ = 0; }
    // Stops the run: the first stop's outcome, status and reason are kept.
    // The rule: a stop never jumps past a frame that owns something. `end`
    // only records it and returns; the stop is acted on by the next step
    // that no `Hold` is live under (service), which longjmps to the
    // innermost boundary: the run itself, or a call of the program's code
    // from a held frame (call_program). Between the two lie only the
    // program's own frames and the machine's, none with a destructor. A
    // frame that owns an object, or must undo what it did, holds the PC
    // across anything that can step, and its waits end once `stopping`.
    void end(Outcome how, int status, const char *why = "");
    bool stopping = false; // a stop is recorded and not yet acted on
    struct Hold {
        Hold();
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
    };
    // Runs the program's code (a handler, its background work) from the
    // machine: a stop inside comes back here when a frame below is held.
    void call_program(void (*code)(void));
    void idle();
    void dos_enter();
    void dos_leave() { --dos.indos; }
    uint32_t register_isr(void (*handler)(void));
    // `asked`: the program is looking for a key, and the feed may give one.
    bool top_up_keys(bool asked = false);

  private:
    void dispatch(uint8_t vector);
    [[gnu::cold]] int bios_default(uint8_t vector);
    int64_t next_due_ = never;
    uint64_t next_call_ = 0;
    std::multimap<uint64_t, std::function<void()>> counted_;
    std::vector<void (*)(void)> handlers_;
    int64_t next_poll_ = 0;
    uint64_t last_idle_call_ = 0;       // calls outside interrupt handlers at the last idle
    uint64_t handler_calls_ = 0;        // calls made inside interrupt handlers
    uint64_t idle_changes_ = 0;         // the screen's change count at the last idle sleep
    std::jmp_buf *stop_jump_ = nullptr; // the innermost boundary of a run
    int hold_ = 0;                      // held frames above that boundary
    [[noreturn]] void act_on_stop();
};

extern Pc pc;

inline Pc::Hold::Hold() {
    ++pc.hold_;
}
inline Pc::Hold::~Hold() {
    --pc.hold_;
}

void dos_reset();                   // closes what a run left open and gives its memory back
bool dos_writing(const char *name); // a file of that name is open (the capture, for LOGFILE.TXT)
// The interpreter waiting at its prompt for `ns`, as a child of the program:
// inside DOS, which calls INT 28h (the program's background work) as it
// polls the keyboard. A test's stand-in for the interpreter may call it.
void dos_prompt_wait(int64_t ns);

} // namespace emu
