#include "platform/linux/machine.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

#include "platform/linux/bridge.h"
#include "host/lines/lines.h"
#include "host/terminal.h"

// The program image: its entry point and its data, which a fresh load
// restores before every run (the build renames the image's .data and .bss).
extern "C" int dos_main(void);
extern "C" char __start_tolvarn_data[], __stop_tolvarn_data[];
extern "C" char __start_tolvarn_bss[], __stop_tolvarn_bss[];

namespace emu {

Pc pc;

namespace {

// Segment of the program's interrupt entries, and the BIOS's own handlers.
constexpr uint32_t program_cs = 0x1000, bios_cs = 0xF000;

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
    reset_clock();
    calls = 0;
    floating_reads = 0;
    iflag = true;
    sti_shadow = 0;
    in_interrupt = 0;
    for (int n = 0; n < 256; ++n)
        ivt[n] = bios_cs << 16 | (0xFF00u + (unsigned)n);
    pic.reset();
    kbc.reset();
    cmos.reset(Mc146818::epoch(virtual_time));
    post = 0;
    board.configure(board_config, &pic);
    plug_loopbacks(board, board_config);
    board.set_access_time(io_cost);
    video.clear(start_cell);
    last_screen.reset();
    keys.reset();
    typeahead.clear();
    trace.clear();
    speaker.clear();
    outcome = Outcome::running;
    exit_status = -1;
    fault_text.clear();
    counted_.clear();
    handlers_.clear();
    dos_reset();
    dos.indos = 0;
    next_poll_ = 0;
    last_idle_call_ = 0;
    handler_calls_ = 0;
    reschedule();
}

void Pc::at(int64_t when, std::function<void()> action) {
    Clock::at(when, std::move(action));
    reschedule();
}

void Pc::at_call(uint64_t call, std::function<void()> action) {
    counted_.emplace(call, std::move(action));
    reschedule();
}

void Pc::reschedule() {
    next_due_ = board.next_event();
    next_due_ = std::min(next_due_, next_timed());
    // Without a terminal only a stop request has to be looked at.
    if (terminal || Terminal::stop_requested) next_due_ = std::min(next_due_, next_poll_);
    if (virtual_time) next_due_ = std::min(next_due_, time_limit);
    if (stopping) next_due_ = 0; // the next step acts on it
    next_call_ = counted_.empty() ? 0 : counted_.begin()->first;
}

void Pc::service() {
    if (virtual_time && now >= time_limit) end(Outcome::timeout, -1, "the virtual clock ran out");
    if (stopping) {
        if (!hold_) act_on_stop();
        return;
    }
    // Timed actions are host code: a stop inside them waits for them.
    Hold hold;
    board.advance(now);
    while (!counted_.empty() && counted_.begin()->first <= calls) {
        auto action = std::move(counted_.begin()->second);
        counted_.erase(counted_.begin());
        action();
    }
    run_due();
    // Keys, signals and the screen are looked at every 4 ms; a wait that
    // sees a key come in has them looked at at once, and a key held back
    // for its time is looked at when that comes (no more often than every
    // millisecond: later keys then catch up).
    if ((terminal || Terminal::stop_requested) && now >= next_poll_) {
        next_poll_ = now + 4'000'000;
        if (Terminal::stop_requested && !typeahead.empty()) typeahead.clear();
        if (Terminal::stop_requested && feed) feed->clear();
        const int64_t host = virtual_time ? now : host_now();
        if (Terminal::stop_requested == 1) {
            // End through the program's own Alt-X, whatever it was doing.
            Terminal::stop_requested = 2;
            Terminal::stop_typed(host, now);
            keys.reset();
            keys.push(alt_scan('x') << 8);
        } else if (Terminal::stop_overdue(host, now)) {
            // A program that never reads its keys still ends.
            static std::string why;
            why = Terminal::stop_overdue_reason();
            end(Outcome::fault, -1, why.c_str());
        }
        if (terminal) terminal->poll(now);
    }
    top_up_keys();
    reschedule();
}

bool Pc::top_up_keys(bool asked) {
    while (!typeahead.empty() && !keys.full()) {
        keys.push(typeahead.front());
        typeahead.pop_front();
    }
    // The program has read the last key and gone round its loop since.
    uint16_t key;
    if (asked && feed && keys.empty() && feed->take(now, &key)) keys.push(key);
    return !keys.empty();
}

void Pc::interrupt() {
    while (iflag && pic.intr() && !stopping) {
        uint8_t vector = pic.acknowledge();
        iflag = false;
        ++in_interrupt;
        uint64_t before = calls;
        dispatch(vector);
        handler_calls_ += calls - before;
        --in_interrupt;
        iflag = true; // IRET restores the flags pushed on entry, at once
    }
}

void Pc::dispatch(uint8_t vector) {
    uint32_t v;
    // A BIOS handler that calls on another interrupt goes on with that one.
    for (;;) {
        v = ivt[vector];
        if (v >> 16 == program_cs && (v & 0xF) == 0 && (v & 0xFFFF) / 16 < handlers_.size()) {
            call_program(handlers_[(v & 0xFFFF) / 16]);
            return;
        }
        if (v >> 16 != bios_cs) break;
        int next = bios_default(vector);
        if (next < 0) return;
        vector = (uint8_t)next;
    }
    char text[64];
    std::snprintf(text, sizeof text, "interrupt %02X through %04X:%04X, where no code is", vector,
                  v >> 16, v & 0xFFFF);
    end(Outcome::fault, -1, text);
}

// The AT BIOS's handlers of the hardware interrupts nothing has taken over.
// IRQ 9 is where the PC's IRQ 2 arrives on the AT: its handler ends the
// interrupt at the slave and calls INT 0Ah, so that a handler written for
// IRQ 2 runs (and ends it at the master). Any other unexpected IRQ is masked
// at its 8259 and ended, so that it cannot come again. INT 0Ah's own default
// ends the master's level 2 without masking it: that input is the cascade,
// and masking it would cut off every slave line. Gives the interrupt the
// handler calls on at its end, or -1.
int Pc::bios_default(uint8_t vector) {
    if (vector == 0x71) {
        pic.write(0xA0, 0x20);
        return 0x0A;
    } else if (vector == 0x0A) {
        pic.write(0x20, 0x20);
    } else if (vector >= 0x70 && vector < 0x78) {
        pic.write(0xA1, pic.mask(true) | (uint8_t)(1u << (vector - 0x70)));
        pic.write(0xA0, 0x20);
        pic.write(0x20, 0x20);
    } else if (vector >= 0x08 && vector < 0x10) {
        pic.write(0x21, pic.mask(false) | (uint8_t)(1u << (vector - 0x08)));
        pic.write(0x20, 0x20);
    }
    return -1;
}

uint32_t Pc::register_isr(void (*handler)(void)) {
    for (size_t i = 0; i < handlers_.size(); ++i)
        if (handlers_[i] == handler) return program_cs << 16 | (uint32_t)(i * 16);
    handlers_.push_back(handler);
    return program_cs << 16 | (uint32_t)((handlers_.size() - 1) * 16);
}

void Pc::pass(int64_t ns) {
    int64_t until = now + ns;
    while (now < until && !stopping) {
        if (virtual_time) {
            reschedule();
            now = std::min(until, std::max(now, next_due_));
        } else {
            int64_t left = (until - host_now()) / 1'000'000;
            if (terminal && left > 0) {
                if (terminal->wait_input((int)std::min<int64_t>(left, 1))) key_waiting();
            } else if (left > 0) {
                timespec ts{0, 200'000};
                nanosleep(&ts, nullptr);
            }
            now = std::max(now, std::min(until, host_now()));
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
void Pc::idle() {
    uint64_t own = calls - handler_calls_;
    bool spinning = own - last_idle_call_ <= 6;
    last_idle_call_ = own;
    if (!spinning) return;
    reschedule();
    int64_t until = std::min(next_due_, now + 1'000'000);
    if (until <= now) return;
    if (virtual_time) {
        now = until;
    } else {
        // A wake costs the host more than what it does, so while the screen
        // is as the terminal last saw it the sleep runs on past the periodic
        // looks (at keys, at the lines) to the next timed event, up to 10 ms:
        // a key, a peer's byte or going away, or a signal ends it at once.
        if (video.changes == idle_changes_) {
            int64_t timed = std::min(board.next_timed(), next_timed());
            // Held keys are looked at again within a millisecond.
            if (feed && feed->held()) timed = std::min(timed, now + 1'000'000);
            until = std::min(timed, now + 10'000'000);
        }
        idle_changes_ = video.changes;
        // Nothing happens before `until`, and the program cannot tell how
        // long that took: the emulated clock goes straight there, running up
        // to 5 ms ahead of the host's, instead of spinning through a wait too
        // short to sleep (at 1228800 bit/s a character is 8 us). Once that far
        // ahead the host sleeps until it is back to 1 ms ahead, or until a key,
        // a peer's byte or a signal: about 250 wakes a second while
        // characters flow. The clock is read only when the last reading no
        // longer shows the jump to be within the lead.
        const int64_t lead = 5'000'000, low = 1'000'000;
        int64_t host = host_seen();
        if (until > host + lead) host = host_now();
        if (until <= host + lead) {
            now = std::max(now, until);
            if (now >= next_due_) service();
            interrupt_point();
            return;
        }
        int64_t wait = until - host - low;
        pollfd fds[4];
        int n = line_pollfds(board, fds, 4);
        if (terminal && wait > 500'000) {
            if (terminal->wait_input((int)std::max<int64_t>(1, wait / 1'000'000), fds, n))
                key_waiting();
        } else if (wait > 100'000) {
            timespec ts{wait / 1'000'000'000, (long)(wait % 1'000'000'000)};
            if (n)
                ppoll(fds, (nfds_t)n, &ts, nullptr);
            else
                nanosleep(&ts, nullptr);
        }
        for (int i = 0; i < n; ++i)
            if (fds[i].revents) board.woken();
        if (Terminal::stop_requested == 1) key_waiting(); // a signal ended the wait
        now = std::max(now, host_now());
        reschedule();
    }
    if (now >= next_due_) service();
    interrupt_point(); // DOS waits with interrupts enabled
}

void Pc::dos_enter() {
    step(call_cost);
    if (dos.indos && in_interrupt)
        end(Outcome::fault, -1, "DOS entered from an interrupt while DOS was busy");
    ++dos.indos;
    // DOS runs with interrupts enabled: an interrupt can come while it is busy.
    step(0);
}

void Pc::end(Outcome how, int status, const char *why) {
    if (outcome != Outcome::running) return;
    outcome = how;
    exit_status = status;
    fault_text = why;
    if (!stop_jump_) return; // outside a run: nothing to stop
    stopping = true;
    next_due_ = 0;
}

void Pc::act_on_stop() {
    std::longjmp(*stop_jump_, 1);
}

void Pc::call_program(void (*code)(void)) {
    // Unheld, the frames down to the boundary below own nothing: a stop
    // may jump over this one too.
    if (!hold_) return code();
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
    std::jmp_buf jump;
    stop_jump_ = &jump;
    hold_ = 0;
    stopping = false;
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
    reschedule();
    dos.indos = 0;
    in_interrupt = 0;
    iflag = true;
    sti_shadow = 0;
    return outcome;
}

// ---- bridge: hardware

uint8_t io_in(uint16_t port) {
    pc.step(pc.io_cost);
    uint8_t v = 0xFF; // a floating bus where nothing decodes the port
    switch (decode(pc.board, port)) {
    case Device::board:
        v = pc.board.read(port, pc.now);
        pc.board_touched();
        break;
    case Device::pic: v = pc.pic.read(port); break;
    case Device::kbc: v = pc.kbc.read(port); break;
    case Device::cmos: v = pc.cmos.read(port, pc.now); break;
    case Device::post: v = pc.post; break;
    // The program reaches the timer, the speaker and the screen through
    // platform calls: their ports read as nothing here.
    default: ++pc.floating_reads; break;
    }
    if (pc.trace_ports) pc.trace.push_back(PortAccess{pc.now, pc.calls, port, v, false});
    return v;
}

void io_out(uint16_t port, uint8_t value) {
    pc.step(pc.io_cost);
    if (pc.trace_ports) pc.trace.push_back(PortAccess{pc.now, pc.calls, port, value, true});
    switch (decode(pc.board, port)) {
    case Device::board:
        pc.board.write(port, value, pc.now);
        pc.board_touched();
        break;
    case Device::pic: pc.pic.write(port, value); break;
    case Device::kbc: pc.kbc.write(port, value); break;
    case Device::cmos: pc.cmos.write(port, value); break;
    case Device::post: pc.post = value; break;
    default: break;
    }
}

void cpu_cli() {
    pc.step(pc.call_cost);
    pc.iflag = false;
}

void cpu_sti() {
    pc.step(pc.call_cost);
    if (!pc.iflag) pc.sti_shadow = pc.calls + 1;
    pc.iflag = true;
}

uint32_t vec_get(uint8_t n) {
    pc.step(pc.call_cost);
    return pc.ivt[n];
}

void vec_set(uint8_t n, uint32_t v) {
    pc.step(pc.call_cost);
    pc.ivt[n] = v;
}

uint32_t vec_entry(void (*handler)(void)) {
    return pc.register_isr(handler);
}

namespace {

// A peer's BEL flood rings the bell thousands of times a second: unless a
// test keeps the record, an event drops what it ends (a tone ends the tone
// before it; a bell the bell before it) and what has died away.
void speaker_event(int hz) {
    auto &list = pc.speaker;
    if (!pc.record_speaker)
        std::erase_if(list, [hz](const SpeakerEvent &e) {
            bool bell = e.hz < 0;
            return bell == (hz < 0) || (bell && pc.now - e.when >= bell_ns);
        });
    list.push_back(SpeakerEvent{pc.now, hz});
}

} // namespace

void spk_on(unsigned hz) {
    pc.step(pc.call_cost);
    speaker_event((int)hz);
    if (pc.terminal) pc.terminal->bell(true);
}

void spk_off() {
    pc.step(pc.call_cost);
    speaker_event(0);
}

void spk_bell() {
    pc.step(pc.call_cost);
    speaker_event(-1);
    if (pc.terminal) pc.terminal->bell(true);
}

void wait_ms(unsigned ms) {
    pc.step(pc.call_cost);
    pc.pass((int64_t)ms * 1'000'000);
}

// ---- bridge: screen

uint16_t scr_get(unsigned at) {
    pc.step(pc.call_cost);
    return at < Video::cells_n ? pc.video.cells[at] : 0;
}

void scr_put(unsigned at, uint16_t cell) {
    pc.step(pc.call_cost);
    if (at >= Video::cells_n) return;
    pc.video.put((int)at, cell);
}

void scr_fill(unsigned at, unsigned n, uint16_t cell) {
    pc.step(pc.call_cost);
    if (at >= Video::cells_n) return;
    n = std::min<unsigned>(n, Video::cells_n - at);
    if (n == Video::cells_n) {
        uint16_t next[Video::cells_n];
        std::fill(next, next + n, cell);
        pc.last_screen.before(pc.video, next);
    }
    pc.video.fill((int)at, (int)n, cell);
}

void scr_move(unsigned to, unsigned from, unsigned n) {
    pc.step(pc.call_cost);
    if (to >= Video::cells_n || from >= Video::cells_n) return;
    pc.video.move((int)to, (int)from, (int)std::min<unsigned>(n, Video::cells_n));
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
    pc.step(pc.call_cost);
    return (unsigned)pc.video.cursor;
}

void scr_setcursor(unsigned at) {
    pc.step(pc.call_cost);
    if (at < Video::cells_n) pc.video.set_cursor((int)at);
}

// ---- bridge: keyboard (DOS functions 0Bh and 07h)

bool key_ready() {
    pc.dos_enter();
    bool ready = pc.top_up_keys(true);
    if (!ready) pc.idle();
    pc.dos_leave();
    return ready;
}

uint16_t key_read() {
    pc.dos_enter();
    while (!pc.top_up_keys(true) && !pc.stopping)
        pc.pass(1'000'000); // the BIOS waits, interrupts go on
    uint16_t key = pc.stopping ? 0 : pc.keys.pop();
    pc.dos_leave();
    return key;
}

} // namespace emu
