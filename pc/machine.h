// The emulated PC, whichever CPU runs on it: guest memory (640 KiB, the
// upper memory area with the text screen and the BIOS, and the HMA), the bus
// with the board and the PC's own devices, the clock and its timed events,
// and the BIOS and DOS (pc/bios.*, pc/dos.*) written as services on a
// register file and that memory.
//
// Two front ends drive it: the natively compiled program, whose platform
// calls become operations here (platform/linux/), and TOLVARN.COM on an
// emulated 386 (cpu386/). What a DOS program meets is here once, so a fix
// to the PC holds for both.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devices/board.h"
#include "devices/clock.h"
#include "devices/keyboard.h"
#include "devices/pic.h"
#include "devices/pit.h"
#include "devices/small.h"
#include "devices/trace.h"
#include "devices/video.h"
#include "host/terminal.h"

namespace emu {

// A bell rings for about two timer ticks, as the DOS build's does.
constexpr int64_t bell_ns = 110'000'000;

// The command interpreter EXEC runs for the one COMSPEC names (C:\COMMAND.COM).
enum class Interpreter {
    // The user's own: $SHELL (else /bin/sh) in the user's terminal, and no
    // other program file is there for DOS's search to find.
    user_shell,
    // No C:\COMMAND.COM; program files found by DOS's search of the current
    // directory and PATH run as host programs.
    none,
};

// The DOS's configuration, set before a run.
struct Dos {
    std::string cwd = "."; // the current directory, on the host: drive C:
    std::string path;      // PATH, directories separated by ';'
    Interpreter interpreter = Interpreter::user_shell;
    // A test's stand-in for the interpreter: it runs this long on the
    // emulated clock (interrupts served meanwhile), then returns `code`.
    // At its prompt it waits inside DOS, which calls INT 28h as it polls the
    // keyboard, rather than running a program (DOS free).
    bool child = false;
    int64_t child_ns = 0;
    int child_code = 0;
    bool child_at_prompt = false;
    // A test's looks at the stand-in: as it starts, and as it returns.
    std::function<void()> child_start, child_end;
    int stdout_fd = -1;             // when set, standard output goes to this host file
    uint16_t memory_top = 0xA000;   // the segment conventional memory ends at: 640 KiB
    int64_t disk_stalled_until = 0; // a slow disk: a file write waits till then, interrupts on
    size_t disk_free = SIZE_MAX;    // bytes files may still take: then the disk is full
};

// The registers a BIOS or DOS service reads and answers in.
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, sp = 0;
    uint16_t ds = 0, es = 0, ss = 0, cs = 0, ip = 0, flags = 0x0202;
    uint8_t ah() const { return (uint8_t)(ax >> 8); }
    uint8_t al() const { return (uint8_t)ax; }
    void set_al(uint8_t v) { ax = (uint16_t)((ax & 0xFF00) | v); }
    void set_ah(uint8_t v) { ax = (uint16_t)((ax & 0x00FF) | v << 8); }
    static constexpr uint16_t carry = 0x01, zero = 0x40, iflag = 0x200;
    void set(uint16_t flag, bool on) { flags = (uint16_t)(on ? flags | flag : flags & ~flag); }
};

// What a service answers besides its registers. `wait`: not yet; the front
// end runs the INT again after at most `at_most` ns with interrupts enabled
// (-1: at once), or with DOS's INT 28h first (`idle_hook`), which returns to
// it. `idle`: answered, and the program is polling: up to a millisecond may
// pass if it does next to nothing else. `chain`: the handler goes on with
// that interrupt through the vector table. `active`: the program was given
// something (a key), so its next empty poll is no sign of waiting. Small
// enough to come back in registers.
struct Again {
    int64_t at_most = 0;
    int16_t chain = -1;
    bool wait = false;
    bool idle_hook = false;
    bool idle = false;
    bool active = false;
    static Again retry(int64_t at_most, bool idle_hook = false) {
        Again a;
        a.wait = true;
        a.at_most = at_most;
        a.idle_hook = idle_hook;
        return a;
    }
};
static constexpr int64_t idle_poll_ns = 1'000'000; // what an empty poll may let pass

class Machine : public Clock {
  public:
    static constexpr uint32_t memory_size = 0x110000;
    static constexpr uint32_t screen_at = 0xB8000, bda = 0x400;
    static constexpr uint16_t bios_segment = 0xF000;
    static constexpr uint16_t env_segment = 0x0060;  // the program's environment block
    static constexpr uint16_t psp_segment = 0x0100;  // where the program is loaded
    static constexpr uint16_t indos_offset = 0x0F00; // DOS's InDOS flag, at F000:0F00
    static constexpr const char *interpreter = "C:\\COMMAND.COM";
    // The BIOS's entry for vector n, which the vector table starts out
    // pointing at: F000:1000 + 16 n.
    static uint32_t stub(uint32_t n) { return (uint32_t)bios_segment << 16 | (0x1000 + n * 16); }

    // ---- configuration (set before boot)
    // ns per port access: an ISA bus cycle, about 1 us whatever the CPU (the
    // bus runs at about 8 MHz and an 8-bit I/O cycle takes several of its
    // clocks plus wait states). The board's chips are held for all of it.
    int64_t io_cost = 1000;
    int64_t time_limit = 600'000'000'000; // virtual ns before a run is called stuck
    bool trace_ports = false;
    bool fpu = false; // a coprocessor: the BIOS's equipment word says so
    // Every speaker event kept, for tests. Otherwise the list holds only what
    // still sounds: the last tone switched, and the last bell while it rings.
    bool record_speaker = true;
    BoardConfig board_config;
    Dos dos;
    uint16_t start_cell = 0x0720; // what the screen holds at start-up: grey on black
    Terminal *terminal = nullptr; // a person's terminal, or none (headless)
    // A CPU runs guest code (the 386): EXEC can run a DOS program as a child.
    bool runs_guest_code = false;
    KeyFeed *feed = nullptr; // keys from the host, paced to the PC

    // ---- the devices
    Pic pic;
    Board board;
    I8042 kbc;
    Mc146818 cmos;
    I8254 pit;
    Crtc crtc;
    uint8_t port61 = 0; // speaker gate and data
    uint8_t post = 0;   // the last POST code written to 80h, read back
    // A program's read of 80h, its bus pause, answered at once: POST's
    // port, untraced. False where the board's ports lie over it.
    bool post_read_plain() const { return !trace_ports && post_decoded_; }
    Video video;            // the text screen as B800 holds it
    LastScreen last_screen; // what it held before it was last cleared
    Keyboard keys;          // keys on their way into the BIOS's buffer (a person's terminal)
    std::deque<uint16_t> typeahead; // a test's keys on their way into `keys`

    // ---- what a run leaves
    std::vector<PortAccess> trace; // the program's own port accesses, not the BIOS's
    std::vector<SpeakerEvent> speaker;
    Outcome outcome = Outcome::running;
    int exit_status = -1;
    std::string fault_text;
    uint64_t floating_reads = 0; // the program's port reads that nothing answered: no board there
    // Each distinct BIOS or DOS call the PC does not serve, as a message names
    // it ("INT 10h AH=4Fh"), in the order first met.
    std::vector<std::string> unserved_calls;
    void unserved(uint8_t n, uint8_t ah);

    // ---- DOS's state
    // The system's open files by number; a program's handles lead to them
    // through the table in its PSP (18h), several handles to one after a
    // duplication. The devices are entries too: AUX 0, CON 1, PRN 2, and 3
    // the host file standard output is redirected to.
    struct File {
        int fd = -1;      // on the host, or -1: a device
        std::string path; // on the host
        std::string name; // as the program named it
        enum class Kind : uint8_t { file, console, aux, printer, redirected } kind = Kind::file;
        uint8_t mode = 2;     // opened to read 0, write 1, both 2
        bool written = false; // since it was opened (44h's bit 6)
        uint8_t device = 0;   // a device's flags as 4401h set them (bit 5: raw)
        int refs = 1;         // handles leading to it
    };
    std::map<int, File> files;
    uint32_t dta = 0;                  // the disk transfer area, segment << 16 | offset
    uint8_t default_drive = 2;         // C:
    bool break_check = false;          // 3301h
    int64_t clock_epoch = 0;           // the local time of day at emulated time 0, in seconds
    std::string console_line;          // a line read from the console, not yet taken
    bool line_done = false;            // the line has ended: what is left is taken first
    bool flushing = false;             // 0Ch has emptied the keys and waits for one
    std::vector<std::string> searches; // 4Eh's directories on the host, by number
    // EXEC's child as DOS keeps it between the turns of the INT: the first
    // turn starts it (idle to running), each later one looks whether it has
    // ended (running to done, with its return code), and function 4Dh takes
    // the code (done to idle).
    struct ChildRun {
        enum class Stage { idle, running, done } stage = Stage::idle;
        int pid = 0;                // a host program's, or 0: the test's stand-in
        int64_t until = 0;          // the stand-in's end on the emulated clock
        int64_t next_idle_hook = 0; // at the prompt: when DOS calls INT 28h next
        int code = 0;               // the return code, once done
    } child;
    uint16_t current_psp = psp_segment; // the program DOS takes to be running (50h/51h)
    unsigned console_done = 0;          // of a console write to the screen, the bytes out so far
    int exit_code = 0;                  // of a program on its way out through the terminate address
    int pending_scan = -1;              // DOS's keyboard read: the second byte of an extended key

    Machine();
    virtual ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    uint8_t *memory() { return mem_; }
    // The IVT's far pointer, segment << 16 | offset.
    static_assert(std::endian::native == std::endian::little, "guest words are read as host words");
    uint32_t vector(int n) const {
        uint32_t v;
        std::memcpy(&v, mem_ + n * 4, 4); // offset, then segment: little-endian, as the host
        return v;
    }
    void set_vector(int n, uint32_t v);
    uint8_t &indos() { return mem_[bios_segment * 16u + indos_offset]; }
    // Guest memory by segment and offset, as real mode reaches it.
    static uint32_t linear(uint16_t seg, uint16_t off) { return (uint32_t)seg * 16 + off; }
    uint16_t get16(uint32_t at) const { return (uint16_t)(mem_[at] | mem_[at + 1] << 8); }
    void put16(uint32_t at, uint16_t v) {
        mem_[at] = (uint8_t)v;
        mem_[at + 1] = (uint8_t)(v >> 8);
    }
    // DOS or the BIOS put bytes there that a program may run: a CPU that
    // keeps translations of the code it ran drops those of that range.
    virtual void host_wrote(uint32_t at, uint32_t n) {
        (void)at;
        (void)n;
    }

    // A machine just switched on: the devices, memory, the BIOS and the
    // screen, the configuration kept.
    void power_on();
    // The program's PSP and environment (its image copied in at 100h) and
    // DOS's memory for it; false, with the outcome set, when it cannot load.
    bool load(const std::vector<uint8_t> &image, const std::vector<std::string> &args, Regs &r);

    // ---- the bus: `seq` numbers the access in the trace; `program` says
    // it is the program's own, not the BIOS's.
    [[gnu::always_inline]] uint8_t in(uint16_t port, uint64_t seq, bool program);
    [[gnu::always_inline]] void out(uint16_t port, uint8_t value, uint64_t seq, bool program);

    // ---- time
    // A timed action (a test's line bytes and keys, a device's own event).
    void at(int64_t when, std::function<void()> action) {
        Clock::at(when, std::move(action));
        due_by(when);
    }
    // The next time the devices need a look: the board, the timed actions,
    // the timer's tick, the terminal's poll, the end of a virtual run.
    int64_t next_event() const { return std::min(board.next_event(), others_due()); }
    // The same but for the board.
    int64_t others_due() const {
        int64_t next = std::min(next_timed(), next_tick_);
        // Without a terminal only a stop request has to be looked at.
        if (terminal || Terminal::stop_requested) next = std::min(next, next_poll_);
        if (virtual_time) next = std::min(next, time_limit);
        return next;
    }
    // The devices' time has come (at `now`): the board, the timed actions,
    // the tick, the terminal and the stop signals.
    void service();
    // The same when only the board's time has come, the usual case (a
    // character in, a character out): true having served it. False, having
    // done nothing, when anything else may be due, or keys wait to go in.
    bool service_board_only() {
        if (now >= next_other_ || !typeahead.empty() || !keys.empty() || Terminal::stop_requested)
            return false;
        board.advance(now);
        return true;
    }
    // `asked`: the program is looking for a key, and the feed may give one.
    void top_up_keys(bool asked = false) {
        if (typeahead.empty() && keys.empty() && !(asked && feed)) return;
        move_keys(asked);
    }
    // No key waits to go into the BIOS's buffer, and none can come when asked.
    bool no_key_coming() const { return typeahead.empty() && keys.empty() && !feed; }
    // The PC waits idle from `t` for at most `at_most`: gives the emulated
    // time it waits to, a person's host sleeping meanwhile, woken at once by
    // a key, a peer's byte or a signal.
    int64_t idle_until(int64_t t, int64_t at_most);
    // Sleeps the host until `until` on the emulated clock; true when woken
    // early by a key, a peer or a signal.
    bool sleep_until(int64_t until);
    // The last idle wait was ended by the terminal's input.
    bool key_woke = false;
    // The terminal's input is waiting: the next service looks at it.
    void wake() { next_poll_ = next_other_ = 0; }

    void speaker_event(int hz);
    void bell();
    // Stops the run: the first stop's outcome, status and reason are kept.
    void end(Outcome how, int status, const std::string &why = "");

    // ---- the screen as the BIOS and the native program's calls write it:
    // the screen model, and B800 with it where a CPU reads it back.
    void screen_put(int at, uint16_t cell);
    void screen_fill(int at, int n, uint16_t cell);
    void screen_move(int to, int from, int n);
    void screen_write(int at, int n, const uint16_t *cells);
    // The cursor as the BIOS sets it: 40:50 and the CRTC's registers.
    void set_cursor(int at) {
        put16(bda + 0x50, (uint16_t)((at / Video::cols) << 8 | at % Video::cols));
        crtc.regs[0x0E] = (uint8_t)(at >> 8);
        crtc.regs[0x0F] = (uint8_t)at;
        video.set_cursor(at);
    }
    int cursor_cell() const {
        const uint16_t pos = get16(bda + 0x50);
        return std::min((pos >> 8) * Video::cols + (pos & 0xFF), Video::cells_n - 1);
    }
    uint16_t cell(int at) const { return video.cells[at]; } // as the screen holds it
    // Where a CPU stores to B800 itself (a clear as much as a glyph), the
    // screen is looked at now and then for what the user saw last before
    // a clear: as something may look at it.
    void sync_screen();

    // ---- DOS
    bool writing(const char *name) const; // a file of that name is open (the capture)
    void close_files();
    // A child EXEC left running when the PC stopped: it does not outlive it.
    void abandon_child();

  protected:
    // The front end's part of a stop: the CPU leaves what it runs.
    virtual void halt() {}
    int64_t next_due_ = 0; // when the front end next calls service()
    // When it next looks at anything: next_due_, or at once while an
    // interrupt may be taken (the PIC drops it here as INTR rises), so that
    // a platform call asks one question.
    int64_t next_look_ = 0;
    // others_due() as last worked out, or earlier: until then nothing but
    // the board's events can fall due.
    int64_t next_other_ = 0;
    // Something other than the board is due by `t` (a timed action, the
    // timer reprogrammed).
    void due_by(int64_t t) {
        next_other_ = std::min(next_other_, t);
        board_due_by(t);
    }
    // An access brought the board's next event nearer.
    void board_due_by(int64_t t) {
        next_due_ = std::min(next_due_, t);
        next_look_ = std::min(next_look_, t);
    }
    // Works out when the front end next calls service().
    void schedule_service() {
        next_other_ = others_due();
        board_served();
    }
    // The same after service_board_only(): nothing else has moved.
    void board_served() { next_due_ = std::min(board.next_event(), next_other_); }
    // The CPU reads and writes B800 itself (the 386): guest memory holds the
    // screen as well as the model. The native program's cells are the model's.
    bool cpu_reads_screen_ = false;
    int64_t next_tick_ = 0, next_poll_ = 0;
    bool post_decoded_ = true; // 80h is POST's: the board does not decode it

  private:
    uint8_t *mem_ = nullptr;
    [[gnu::always_inline]] uint8_t read_port(uint16_t port, bool program);
    [[gnu::noinline]] void pic_out(uint16_t port, uint8_t value);
    [[gnu::noinline]] uint8_t in_traced(uint16_t port, uint64_t seq);
    [[gnu::noinline]] void out_traced(uint16_t port, uint8_t value, uint64_t seq);
    [[gnu::always_inline]] void write_port(uint16_t port, uint8_t value);
    [[gnu::noinline]] uint8_t board_in(uint16_t port);
    [[gnu::noinline]] uint8_t board_read(uint16_t port);
    [[gnu::noinline]] void board_out(uint16_t port, uint8_t value);
    [[gnu::noinline]] uint8_t device_in(uint16_t port, bool program);
    [[gnu::noinline]] void device_out(uint16_t port, uint8_t value);
    void move_keys(bool asked);
    void speaker_changed(uint8_t before);
    void tick();
};

// The commonest accesses, the board's and the POST port's (a program's bus
// pause), take the short way in the caller's line: what the rest need stays
// out of it.
inline uint8_t Machine::in(uint16_t port, uint64_t seq, bool program) {
    if (trace_ports && program) [[unlikely]]
        return in_traced(port, seq);
    return read_port(port, program);
}

inline void Machine::out(uint16_t port, uint8_t value, uint64_t seq, bool program) {
    if (trace_ports && program) [[unlikely]]
        return out_traced(port, value, seq);
    write_port(port, value);
}

inline void Machine::write_port(uint16_t port, uint8_t value) {
    if (board.decodes(port)) {
        // Most of a handler's writes set a chip's pointer: nothing moves.
        if (board.write_quick(port, value, now)) return;
        return board_out(port, value);
    }
    switch (port) {
    case 0x20:
    case 0x21:
    case 0xA0:
    case 0xA1: return pic_out(port, value);
    case 0x80: post = value; return;
    default: return device_out(port, value);
    }
}

inline uint8_t Machine::read_port(uint16_t port, bool program) {
    if (board.decodes(port)) {
        // Most of a handler's reads are of a status: nothing moves.
        uint8_t v;
        if (board.read_quick(port, now, v)) return v;
        return board_in(port);
    }
    if (port == 0x80) return post;
    return device_in(port, program);
}

} // namespace emu
