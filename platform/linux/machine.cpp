#include "platform/linux/machine.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

#include "host/terminal.h"
#include "pc/services.h"
#include "platform/linux/bridge.h"

// The program image: its entry point and its data, which a fresh load
// restores before every run (the build renames the image's .data and .bss).
extern "C" int dos_main(void);
extern "C" char __start_tolvarn_data[], __stop_tolvarn_data[];
extern "C" char __start_tolvarn_bss[], __stop_tolvarn_bss[];

namespace emu {

Pc pc;

namespace {

// The image as it was loaded, before anything ran.
std::vector<char> image_data;

// Copies without the address sanitizer's eye: the image's sections hold
// the red zones it puts between globals.
__attribute__((no_sanitize_address)) void copy_bytes(volatile char *to, const volatile char *from,
                                                     size_t n) {
    while (n--)
        *to++ = *from++;
}
__attribute__((no_sanitize_address)) void zero_bytes(volatile char *to, size_t n) {
    while (n--)
        *to++ = 0;
}

void load_image() {
    size_t n = (size_t)(__stop_tolvarn_data - __start_tolvarn_data);
    if (image_data.empty() && n) {
        image_data.resize(n);
        copy_bytes(image_data.data(), __start_tolvarn_data, n);
    }
    copy_bytes(__start_tolvarn_data, image_data.data(), n);
    zero_bytes(__start_tolvarn_bss, (size_t)(__stop_tolvarn_bss - __start_tolvarn_bss));
}

std::vector<std::string> arg_store;
std::vector<char *> arg_ptrs;

} // namespace

void Pc::boot() {
    power_on();
    calls = 0;
    iflag = true;
    sti_shadow = 0;
    in_interrupt = 0;
    counted_.clear();
    handlers_.clear();
    dos_reset();
    last_idle_call_ = 0;
    handler_calls_ = 0;
    reschedule();
}

void Pc::at_call(uint64_t call, std::function<void()> action) {
    counted_.emplace(call, std::move(action));
    reschedule();
}

void Pc::reschedule() {
    schedule_service();
    if (stopping) next_due_ = 0; // the next step acts on it
    next_call_ = counted_.empty() ? 0 : counted_.begin()->first;
    look_again();
}

void Pc::step_service() {
    // A character in or out and nothing else: no counted action, nothing
    // to hold, nothing else to look up again.
    if (!stopping && calls != next_call_ && service_board_only()) {
        board_served();
        if (stopping) next_due_ = 0; // a line that failed ended the run: the next step acts on it
        look_again();
        return;
    }
    if (stopping) {
        if (!hold_) act_on_stop();
        return;
    }
    {
        // Timed actions are host code: a stop inside them waits for them.
        Hold hold;
        while (!counted_.empty() && counted_.begin()->first <= calls) {
            auto action = std::move(counted_.begin()->second);
            counted_.erase(counted_.begin());
            action();
        }
        service();
    }
    reschedule();
}

void Pc::interrupt() {
    while (iflag && pic.intr() && !stopping) {
        uint8_t vector = pic.acknowledge();
        if (vector == 0x08) pic.set_line(0, false);
        iflag = false;
        look_again(); // the handler's calls need no look for the interrupt taken
        ++in_interrupt;
        uint64_t before = calls;
        dispatch(vector);
        handler_calls_ += calls - before;
        --in_interrupt;
        iflag = true; // IRET restores the flags pushed on entry, at once
    }
}

void Pc::dispatch(uint8_t vector) {
    const uint32_t v = this->vector(vector);
    // The program's own handler, the common case, at once.
    const unsigned entry = (uint16_t)((uint16_t)v - entries_offset) / 16u;
    if (v >> 16 == psp_segment && (uint16_t)v >= entries_offset && (v & 15) == 0 &&
        entry < handlers_.size())
        return call_program(handlers_[entry]);
    call_far(v, vector);
}

void Pc::call_far(uint32_t v, uint8_t vector) {
    // A BIOS handler that calls on another interrupt goes on with that one.
    for (;;) {
        const uint16_t seg = (uint16_t)(v >> 16), off = (uint16_t)v;
        const unsigned entry = (uint16_t)(off - entries_offset) / 16u;
        if (seg == psp_segment && off >= entries_offset && off % 16 == 0 &&
            entry < handlers_.size()) {
            call_program(handlers_[entry]);
            return;
        }
        const unsigned n = (uint16_t)(off - 0x1000) / 16u;
        if (seg != bios_segment || off < 0x1000 || off % 16 != 0 || n > 0xFF) break;
        Regs r;
        r.flags = iflag ? 0x0202 : 0x0002;
        if (n == 0x08) {
            // The BIOS's tick: its count, INT 1Ch, the end of interrupt.
            serve(*this, 0x08, r);
            dispatch(0x1C);
            bios_tick_done(*this);
            return;
        }
        Again a = serve(*this, (uint8_t)n, r);
        if (a.chain < 0) return;
        vector = (uint8_t)a.chain;
        v = this->vector(vector);
    }
    char text[64];
    std::snprintf(text, sizeof text, "interrupt %02X through %04X:%04X, where no code is", vector,
                  v >> 16, v & 0xFFFF);
    end(Outcome::fault, -1, text);
}

uint32_t Pc::register_isr(void (*handler)(void)) {
    size_t i = 0;
    while (i < handlers_.size() && handlers_[i] != handler)
        ++i;
    if (i == handlers_.size()) handlers_.push_back(handler);
    return (uint32_t)psp_segment << 16 | (uint32_t)(entries_offset + i * 16);
}

void Pc::pass(int64_t ns) {
    int64_t until = now + ns;
    while (now < until && !stopping) {
        if (virtual_time) {
            reschedule();
            now = std::min(until, std::max(now, next_due_));
        } else {
            int64_t left = until - host_now();
            if (terminal && left > 0) {
                if (terminal->wait_input(std::min<int64_t>(left, 1'000'000))) wake();
            } else if (left > 1'000'000) {
                timespec ts{0, 200'000};
                nanosleep(&ts, nullptr);
            }
            now = std::max(now, std::min(until, host_now()));
            reschedule();
        }
        step(0);
    }
}

// The keyboard loop polls without pause. When it found no key and did next to
// nothing since the last empty poll (at most a status read), nothing can
// change until the next event: the clock moves on to it (at most 1 ms), and a
// host that keeps real time sleeps meanwhile, waking at once for a key.
// Interrupt handlers' calls do not count: whatever a handler changed, the
// loop has had its pass at since.
bool Pc::idle() {
    uint64_t own = calls - handler_calls_;
    bool spinning = own - last_idle_call_ <= 6;
    last_idle_call_ = own;
    if (!spinning) return false;
    if (!virtual_time) return idle_on_host();
    // A virtual clock's wait sees nothing come meanwhile: it goes straight
    // to the next event the steps wait for, or as far as the poll lets pass.
    now = std::max(now, std::min(next_due_, now + idle_poll_ns));
    if (now >= next_due_) step_service();
    interrupt_point(); // the BIOS waits with interrupts enabled
    return false;
}

// A host that keeps real time: a key, a peer's byte or a signal may end the
// wait early, and bring the next event nearer.
bool Pc::idle_on_host() {
    now = idle_until(now, idle_poll_ns);
    if (stopping || now >= next_event())
        step_service();
    else
        reschedule();
    interrupt_point();
    return key_woke;
}

void Pc::wait_for(const Again &a) {
    if (a.at_most > 0)
        pass(a.at_most);
    else
        step(0);
    if (a.idle_hook && !stopping) dispatch(0x28);
}

Again Pc::served(uint8_t n, Regs &r) {
    if (n != 0x21) {
        // The BIOS's answers are mostly at once: the common one takes no loop,
        // and the commonest, the keyboard loop's poll, no dispatch.
        take_flags(r);
        Again a;
        if (n == 0x16 && keyboard_poll_empty(*this, r, a)) return answered(a);
        a = bios_service(*this, n, r);
        if (!a.wait) return answered(a);
        wait_for(a);
        return serve_waiting(n, r);
    }
    // DOS's calls own what they use: a stop inside one waits for its return.
    Hold hold;
    const uint8_t busy = indos();
    // An interrupt handler that calls DOS while it is busy is caught, as the
    // crash it would be on a real PC.
    if (busy && in_interrupt)
        end(Outcome::fault, -1, "DOS entered from an interrupt while DOS was busy");
    indos() = (uint8_t)(busy + 1);
    step(0); // DOS runs with interrupts enabled: an interrupt can come while it is busy
    Again a = serve_waiting(n, r);
    indos() = busy;
    return a;
}

Again Pc::serve_waiting(uint8_t n, Regs &r) {
    Again a;
    while (!stopping) {
        take_flags(r);
        a = serve(*this, n, r);
        if (!a.wait) break;
        wait_for(a);
    }
    return answered(a);
}

// What an answer leaves to the machine: a key given makes the next empty
// poll no sign of waiting; an empty poll may let time pass.
Again Pc::answered(const Again &a) {
    if (a.active) last_idle_call_ = calls - handler_calls_;
    if (a.idle && !stopping) idle();
    return a;
}

void Pc::halt() {
    if (!stop_jump_) return; // outside a run: nothing to stop
    stopping = true;
    next_due_ = 0;
    next_look_ = 0;
}

void Pc::act_on_stop() {
    std::longjmp(*stop_jump_, 1);
}

void Pc::call_held(void (*code)(void)) {
    std::jmp_buf here;
    std::jmp_buf *outer = stop_jump_;
    int held = hold_, nesting = in_interrupt;
    stop_jump_ = &here;
    hold_ = 0;
    if (setjmp(here) != 0)
        in_interrupt = nesting; // the frames jumped over did not undo theirs
    else
        code();
    stop_jump_ = outer;
    hold_ = held;
}

Outcome Pc::run(const std::vector<std::string> &args, int (*entry)(void)) {
    arg_store = args;
    arg_store.insert(arg_store.begin(), "TOLVARN.COM");
    arg_ptrs.clear();
    for (auto &a : arg_store)
        arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);

    load_image();
    outcome = Outcome::running;
    Regs r;
    load({}, args, r);
    // The program keeps its 64 KiB and gives the rest back, as its start-up
    // code does on DOS, so that a child has room.
    r.ax = 0x4A00;
    r.es = psp_segment;
    r.bx = 0x1000;
    serve(*this, 0x21, r);
    std::jmp_buf jump;
    stop_jump_ = &jump;
    hold_ = 0;
    stopping = false;
    reschedule();
    if (setjmp(jump) == 0) {
        runtime_start((int)arg_store.size(), arg_ptrs.data());
        int status = entry ? entry() : dos_main();
        // A stop recorded in the program's last call stands.
        if (!stopping) runtime_exit();
        if (!stopping) {
            outcome = Outcome::exited;
            exit_status = status & 0xFF;
        }
    }
    stop_jump_ = nullptr;
    stopping = false;
    hold_ = 0;
    abandon_child();
    close_files(); // DOS closes what a program leaves open
    reschedule();
    indos() = 0;
    in_interrupt = 0;
    iflag = true;
    sti_shadow = 0;
    return outcome;
}

// ---- bridge: hardware

// A port access is the program's commonest call: what is due first, out of
// line, so that the access itself needs no more than the bus.
namespace {
[[gnu::noinline]] uint8_t io_in_due(uint16_t port) {
    pc.step_due();
    return pc.in(port, pc.calls, true);
}
[[gnu::noinline]] void io_out_due(uint16_t port, uint8_t value) {
    pc.step_due();
    pc.out(port, value, pc.calls, true);
}
} // namespace

uint8_t io_in(uint16_t port) {
    if (pc.count_call(pc.io_cost)) [[unlikely]]
        return io_in_due(port);
    if (port == 0x80 && pc.post_read_plain()) return pc.post; // the bus pause
    return pc.in(port, pc.calls, true);
}

void io_out(uint16_t port, uint8_t value) {
    if (pc.count_call(pc.io_cost)) [[unlikely]]
        return io_out_due(port, value);
    pc.out(port, value, pc.calls, true);
}

void cpu_cli() {
    pc.step(pc.call_cost);
    pc.iflag = false;
}

void cpu_sti() {
    pc.step(pc.call_cost);
    if (!pc.iflag) pc.sti_shadow = pc.calls + 1;
    pc.iflag = true;
    pc.look_now();
}

// DOS's 35h and 25h.
uint32_t vec_get(uint8_t n) {
    pc.step(pc.call_cost);
    return pc.vector(n);
}

void vec_set(uint8_t n, uint32_t v) {
    pc.step(pc.call_cost);
    pc.set_vector(n, v);
}

uint32_t vec_entry(void (*handler)(void)) {
    return pc.register_isr(handler);
}

void spk_on(unsigned hz) {
    pc.step(pc.call_cost);
    pc.speaker_event((int)hz);
    if (pc.terminal) pc.terminal->bell(true);
}

void spk_off() {
    pc.step(pc.call_cost);
    pc.speaker_event(0);
}

void spk_bell() {
    pc.step(pc.call_cost);
    pc.bell();
}

void wait_ms(unsigned ms) {
    pc.step(pc.call_cost);
    pc.pass((int64_t)ms * 1'000'000);
}

// ---- bridge: screen, B800 and the BIOS's cursor as the DOS build reaches them

namespace {
uint16_t get_cell(unsigned at) {
    return at < Video::cells_n ? pc.video.cells[at] : 0;
}
// The native program's cells are the screen model's: no CPU reads B800 back.
void put_cell(unsigned at, uint16_t cell) {
    pc.video.put((int)at, cell);
}
void move_cells(unsigned to, unsigned from, unsigned n) {
    if (to >= Video::cells_n || from >= Video::cells_n) return;
    pc.video.move((int)to, (int)from, (int)std::min<unsigned>(n, Video::cells_n));
}
unsigned cursor_at() {
    return (unsigned)pc.cursor_cell();
}
void place_cursor(unsigned at) {
    if (at < Video::cells_n) pc.set_cursor((int)at);
}
} // namespace

uint16_t scr_get(unsigned at) {
    return platform_call<get_cell>(at);
}

void scr_put(unsigned at, uint16_t cell) {
    platform_call<put_cell>(at, cell);
}

void scr_fill(unsigned at, unsigned n, uint16_t cell) {
    pc.step(pc.call_cost);
    pc.screen_fill((int)at, (int)std::min<unsigned>(n, Video::cells_n), cell);
}

void scr_move(unsigned to, unsigned from, unsigned n) {
    platform_call<move_cells>(to, from, n);
}

void scr_read(unsigned at, unsigned n, void *cells) {
    pc.step(pc.call_cost);
    if (at >= Video::cells_n) return;
    n = std::min<unsigned>(n, Video::cells_n - at);
    std::memcpy(cells, pc.video.cells + at, n * 2);
}

void scr_write(unsigned at, unsigned n, const void *cells) {
    pc.step(pc.call_cost);
    if (at >= Video::cells_n) return;
    n = std::min<unsigned>(n, Video::cells_n - at);
    uint16_t copy[Video::cells_n]; // the program's cells may be anywhere, unaligned
    std::memcpy(copy, cells, n * 2);
    pc.video.write((int)at, (int)n, copy);
}

unsigned scr_cursor() {
    return platform_call<cursor_at>();
}

void scr_setcursor(unsigned at) {
    platform_call<place_cursor>(at);
}

// ---- bridge: keyboard (INT 16h 01h tests, 00h reads)

bool key_ready() {
    if (pc.poll_finds_nothing()) return false;
    Regs r;
    r.ax = 0x0100;
    pc.served(0x16, r);
    return !(r.flags & Regs::zero);
}

uint16_t key_read() {
    Regs r;
    r.ax = 0x0000;
    pc.call(0x16, r);
    return pc.stopping ? 0 : r.ax;
}

} // namespace emu
