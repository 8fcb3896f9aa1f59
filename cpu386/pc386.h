// A PC with a 386 in real mode that runs a DOS .COM program, such as
// TOLVARN.COM itself, against the emulated PC's devices (devices/): the serial
// board, the 8259s, the clock, the text screen and the keyboard buffer.
//
// The CPU is unicorn's. Everything else a DOS program meets is here: 640 KiB
// and the HMA, the interrupt vector table, the BIOS data area, B800 text
// memory, the PIT, the CRTC's cursor registers, port 61h, and the BIOS and
// DOS services, served in C++ behind stubs in segment F000 so that a
// program's own vectors are entered through the vector table and chaining to
// an old vector works.
//
// Time: every instruction costs the CPU profile's average time and every port
// access an ISA bus cycle. In virtual time (tests) that is the whole clock, so
// a run is exact and repeatable; for a person the emulated clock is held back
// to the host's, and falls behind it when the guest cannot keep up, so the
// line's pacing holds a peer back rather than losing what it sends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devices/board.h"
#include "devices/clock.h"
#include "devices/keyboard.h"
#include "devices/pic.h"
#include "devices/small.h"
#include "devices/trace.h"
#include "devices/video.h"

struct uc_struct;

namespace emu {
class Terminal;
class KeyFeed;
} // namespace emu

namespace cpu386 {

using emu::Outcome;

// A class of PC, as the average time its CPU takes per instruction of code
// like this program's (a mix of register moves, memory operands, calls and
// branches, with the operand-size prefixes -m16 code carries): a 386DX-33
// runs about 4 clocks an instruction, a 486DX2-66 about 2, a Pentium-133
// pairs some and takes about 1.
struct Profile {
    const char *name;
    int64_t ns_per_instruction;
};
inline constexpr Profile profiles[] = {
    {"386dx-33", 121},
    {"486dx2-66", 30},
    {"pentium-133", 8},
};
// A profile by name, or null.
const Profile *find_profile(const std::string &name);

// The command interpreter EXEC runs when the program starts the one named
// by COMSPEC (C:\COMMAND.COM).
enum class Interpreter {
    // The user's own: $SHELL (else /bin/sh) in the user's terminal, and no
    // other program file is there for DOS's search to find.
    user_shell,
    // No C:\COMMAND.COM; program files found by DOS's search of the current
    // directory and PATH run as host programs.
    none,
};

struct Dos {
    std::string cwd = "."; // the current directory, on the host
    std::string path;      // PATH, directories separated by ';'
    Interpreter interpreter = Interpreter::user_shell;
    // A test's stand-in for the interpreter: it runs this long on the
    // emulated clock (interrupts served meanwhile), then returns `code`.
    bool child = false;
    int64_t child_ns = 0;
    int child_code = 0;
    // The stand-in waits at its prompt (inside DOS, which calls INT 28h as
    // it polls the keyboard) rather than running a program (DOS free).
    bool child_at_prompt = false;
    int stdout_fd = -1;             // when set, standard output goes to this host file
    uint16_t memory_top = 0xA000;   // the segment conventional memory ends at: 640 KiB
    int64_t disk_stalled_until = 0; // a slow disk: a file write waits till then, interrupts on
};

// What a service that waits (EXEC while its child runs) answers: not yet.
// The CPU's front end then runs the INT again, after at most `at_most` ns
// with interrupts enabled (-1: at once), or with `idle_hook` first through
// DOS's INT 28h, which returns to it.
struct Again {
    bool wait = false;
    int64_t at_most = 0;
    bool idle_hook = false;
};

class Pc386 : public emu::Clock {
  public:
    // ---- configuration (set before boot)
    Profile profile = profiles[1];
    int64_t io_cost = 1000;               // ns per port access: an ISA bus cycle
    int64_t time_limit = 600'000'000'000; // virtual ns before a run is called stuck
    bool trace_ports = false;
    emu::BoardConfig board_config;
    Dos dos;
    uint16_t start_cell = 0x0720;
    emu::Terminal *terminal = nullptr;
    emu::KeyFeed *feed = nullptr; // keys from the host, paced to the PC

    // ---- the devices and what a run leaves
    emu::Pic pic;
    emu::Board board;
    emu::I8042 kbc;
    emu::Mc146818 cmos;
    uint8_t post = 0;            // the last POST code written to 80h, read back
    emu::Video video;            // the text screen as B800 holds it, kept level store by store
    emu::LastScreen last_screen; // what it held before it was last cleared
    emu::Keyboard keys;          // keys on their way into the BIOS's buffer (a person's terminal)
    std::deque<uint16_t> typeahead;     // a test's keys on their way into `keys`
    std::vector<emu::PortAccess> trace; // the program's own port accesses, not the BIOS's
    // Every speaker event, for tests; otherwise only the last one (the
    // speaker's state), so that a peer's flood of BELs keeps nothing.
    bool record_speaker = true;
    std::vector<emu::SpeakerEvent> speaker;
    void speaker_event(int hz);
    Outcome outcome = Outcome::running;
    int exit_status = -1;
    std::string fault_text;
    uint64_t instructions = 0, port_accesses = 0;
    uint64_t floating_reads = 0; // the program's port reads that nothing answered: no board there
    int64_t bus_ns = 0;          // of `now`, the part spent in port accesses

    Pc386();
    ~Pc386();
    Pc386(const Pc386 &) = delete;
    Pc386 &operator=(const Pc386 &) = delete;

    // A machine just switched on, the configuration kept.
    void boot();
    // Loads the .COM file's bytes and runs them with these arguments until
    // the program ends (or the clock runs out, or the CPU stops on a fault).
    Outcome run(const std::vector<uint8_t> &com, const std::vector<std::string> &args);

    void at(int64_t when, std::function<void()> action);
    uint32_t vector(int n) const; // the IVT's far pointer, segment << 16 | offset
    uint8_t *memory() { return mem_; }

    // ---- used by the CPU's hooks (pc386.cpp) and the services (bios.cpp)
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
    // The services (services.cpp) reach these
    void idle(int64_t at_most);
    // `asked`: the program is looking for a key, and the feed may give one.
    void top_up_keys(bool asked = false);
    void sync_screen(); // the screen model's cursor level with the CRTC's
    void screen_written(uint64_t address, int size, int64_t value);
    void end(Outcome how, int status, const std::string &why = "");
    uint64_t instructions_now() const { return instructions + executed_; }
    uint64_t last_idle_ = 0; // instructions at the last poll that found nothing
    uint64_t idle_changes_ = 0;
    std::map<uint16_t, std::pair<uint16_t, uint16_t>> blocks; // DOS memory: segment -> size, owner
    struct File {
        int fd;
        std::string path; // on the host
        std::string name; // as the program named it
    };
    std::map<int, File> files;
    void close_files();
    bool writing(const char *name) const; // a file of that name is open (the capture)
    int exit_code = 0; // of a program on its way out through the terminate address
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
    };
    int pending_scan = -1; // DOS's keyboard read: the second byte of an extended key
    void on_code(uint64_t address) {
        if (++executed_ > limit_) {
            executed_ = limit_;
            counted_out_ = address;
            stop();
            return;
        }
        last_address_ = address;
    }

  private:
    friend struct Services;
    ChildRun child_;
    uc_struct *uc_ = nullptr;
    uint8_t *mem_ = nullptr;

    // The current slice of instructions
    uint64_t executed_ = 0, limit_ = 0;
    int64_t base_ = 0, extra_ = 0;
    uint64_t last_address_ = 0;
    bool stopping_ = false;
    bool serving_ = false;
    uint64_t counted_out_ = 0; // where a slice that ran its count out stopped
    void stop();
    void slice();
    void resume_after_count();
    void deliver(uint8_t vector, uint16_t return_ip);
    void again(const Again &a, uint16_t int_ip);
    [[noreturn]] void fail(const std::string &why);

    // Timed events and devices
    int64_t next_due_ = 0, next_tick_ = 0, next_poll_ = 0;
    void reschedule();
    void service();
    void interrupt();
    bool wait_until(int64_t until); // true when woken early by a key or a peer
    void throttle();

    // The PIT, the CRTC and port 61h
    struct Counter {
        uint16_t reload = 0, latch = 0; // reload 0 is 65536
        uint8_t mode = 3, access = 3;
        bool latched = false, low_next = true, write_low = true;
    };
    Counter pit_[3];
    uint8_t port61_ = 0;
    uint8_t crtc_index_ = 0, crtc_[32] = {};
    int64_t tick_period() const;
    uint16_t pit_count(int channel) const;
    void speaker_changed(uint8_t before);
    void pit_write(uint16_t port, uint8_t value);
};

} // namespace cpu386
