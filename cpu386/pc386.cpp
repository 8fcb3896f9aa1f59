#include "cpu386/pc386.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <strings.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include "cpu386/services.h"
#include "host/lines/lines.h"
#include "host/terminal.h"

namespace cpu386 {

namespace {

// Conventional memory, the upper memory area with the text screen and the
// BIOS, and the HMA: with A20 on, FFFF:0010 and up reach 100000h.
constexpr uint32_t memory_size = 0x110000;

void code_hook(uc_engine *, uint64_t address, uint32_t, void *self) {
    static_cast<Pc386 *>(self)->on_code(address);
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
void outside_hook(uc_engine *, uint64_t address, uint32_t, void *self) {
    static_cast<Pc386 *>(self)->on_outside(address);
}

} // namespace

const Profile *find_profile(const std::string &name) {
    for (const Profile &p : profiles)
        if (name == p.name) return &p;
    return nullptr;
}

Pc386::Pc386() {
    mem_ = static_cast<uint8_t *>(aligned_alloc(4096, memory_size));
    std::memset(mem_, 0, memory_size);
}

Pc386::~Pc386() {
    if (uc_) uc_close(uc_);
    std::free(mem_);
}

uint32_t Pc386::vector(int n) const {
    uint16_t off, seg;
    std::memcpy(&off, mem_ + n * 4, 2);
    std::memcpy(&seg, mem_ + n * 4 + 2, 2);
    return (uint32_t)seg << 16 | off;
}

void Pc386::at(int64_t when, std::function<void()> action) {
    Clock::at(when, std::move(action));
    next_due_ = std::min(next_due_, when);
}

void Pc386::boot() {
    reset_clock();
    floating_reads = 0;
    if (uc_) uc_close(uc_);
    uc_ = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) fail("the CPU could not be made");
    std::memset(mem_, 0, memory_size);
    uc_mem_map_ptr(uc_, 0, memory_size, UC_PROT_ALL, mem_);
    // No exit address: a slice ends by its count or a hook. (Given one,
    // unicorn drops the translated code there at every start.)
    uc_ctl_exits_enable(uc_);
    uint64_t nowhere = memory_size + 0x10000;
    uc_ctl_set_exits(uc_, &nowhere, 1);
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_CODE, (void *)code_hook, this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INTR, (void *)interrupt_hook, this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)in_hook, this, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)out_hook, this, 1, 0, UC_X86_INS_OUT);
    // Code anywhere but in the program's 64 KiB and the BIOS is a runaway:
    // these hooks are compiled only into code translated from there.
    const uint64_t program = (uint64_t)Services::psp_segment * 16;
    const uint64_t outside[][2] = {
        {0, program - 1}, {program + 0x10000, 0xEFFFF}, {0x100000, memory_size - 1}};
    for (auto &range : outside)
        uc_hook_add(uc_, &h, UC_HOOK_BLOCK, (void *)outside_hook, this, range[0], range[1]);

    uc_mem_protect(uc_, 0xB8000, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, (void *)screen_hook, this, 0xB8000, 0xB8FFF);
    pic.reset();
    kbc.reset();
    cmos.reset(emu::Mc146818::epoch(virtual_time));
    post = 0;
    board.configure(board_config, &pic);
    plug_loopbacks(board, board_config);
    board.set_access_time(io_cost); // the chips are held for the whole bus cycle
    for (auto &c : pit_)
        c = Counter{};
    port61_ = 0;
    crtc_index_ = 0;
    std::memset(crtc_, 0, sizeof crtc_);
    keys.reset();
    typeahead.clear();
    trace.clear();
    speaker.clear();
    outcome = Outcome::running;
    exit_status = -1;
    fault_text.clear();
    instructions = port_accesses = 0;
    bus_ns = 0;
    executed_ = limit_ = 0;
    base_ = extra_ = 0;
    next_tick_ = tick_period();
    next_poll_ = 0;
    last_idle_ = 0;
    idle_changes_ = 0;
    close_files();
    blocks.clear();
    child_ = {};
    exit_code = 0;
    pending_scan = -1;
    Services::power_on(*this);
    Services::fill_screen(*this, start_cell);
    last_screen.reset();
    reschedule();
}

// ---- the CPU loop

void Pc386::reschedule() {
    next_due_ = std::min({board.next_event(), next_timed(), next_tick_});
    // Without a terminal a stop signal still ends the program through Alt-X.
    if (terminal || emu::Terminal::stop_requested) next_due_ = std::min(next_due_, next_poll_);
    if (virtual_time) next_due_ = std::min(next_due_, time_limit);
}

void Pc386::stop() {
    if (stopping_) return;
    stopping_ = true;
    uc_emu_stop(uc_);
}

Outcome Pc386::run(const std::vector<uint8_t> &com, const std::vector<std::string> &args) {
    if (!Services::load(*this, com, args)) return outcome;
    while (outcome == Outcome::running) {
        if (now >= next_due_) service();
        if (outcome != Outcome::running) break;
        interrupt();
        slice();
        if (!virtual_time) throttle();
    }
    sync_screen();
    Services::abandon(*this);
    close_files(); // DOS closes what a program leaves open
    return outcome;
}

// A slice stopped by its count leaves IP holding the linear address of the
// instruction it stopped at; IP is put back as an offset in CS.
void Pc386::resume_after_count() {
    if (counted_out_ == ~0ull) return;
    uint64_t cs = Services::reg(*this, UC_X86_REG_CS);
    Services::set_reg(*this, UC_X86_REG_EIP, (counted_out_ - cs * 16) & 0xFFFF);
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
    auto start = [this] {
        return Services::reg(*this, UC_X86_REG_CS) * 16 + Services::reg(*this, UC_X86_REG_IP);
    };
    counted_out_ = ~0ull;
    uc_err err = uc_emu_start(uc_, start(), memory_size + 0x10000, 0, 0);
    resume_after_count();
    bool halted = err == UC_ERR_OK && !stopping_ && counted_out_ == ~0ull &&
                  last_address_ < memory_size && mem_[last_address_] == 0xF4;
    // An IRQ is taken only after the instruction that follows STI or a load
    // of SS, as the CPU holds interrupts off for it.
    if (err == UC_ERR_OK && outcome == Outcome::running && executed_ == limit_ &&
        last_address_ < memory_size) {
        uint8_t op = mem_[last_address_];
        bool shadow =
            op == 0xFB || op == 0x17 || (op == 0x8E && ((mem_[last_address_ + 1] >> 3) & 7) == 2);
        if (shadow) {
            limit_ += 1;
            stopping_ = false;
            counted_out_ = ~0ull;
            err = uc_emu_start(uc_, start(), memory_size + 0x10000, 0, 0);
            resume_after_count();
        }
    }
    if (halted) {
        // HLT waits for an interrupt: the clock goes to the next event. With
        // interrupts disabled none can come.
        if (!(Services::reg(*this, UC_X86_REG_EFLAGS) & 0x200)) {
            char text[96];
            std::snprintf(text, sizeof text, "HLT with interrupts disabled at %04X:%04X",
                          (unsigned)Services::reg(*this, UC_X86_REG_CS),
                          (unsigned)(Services::reg(*this, UC_X86_REG_IP) - 1));
            end(Outcome::fault, -1, text);
        } else {
            idle(10'000'000);
        }
    }
    instructions += executed_;
    now = time();
    if (err == UC_ERR_INSN_INVALID && outcome == Outcome::running) {
        // unicorn ends the run at an invalid opcode instead of raising #UD:
        // the exception is taken here, IP at the instruction.
        on_interrupt(6);
        return;
    }
    if (err != UC_ERR_OK && outcome == Outcome::running) {
        char text[160];
        std::snprintf(text, sizeof text, "%s at %04X:%04X", uc_strerror(err),
                      (unsigned)Services::reg(*this, UC_X86_REG_CS),
                      (unsigned)Services::reg(*this, UC_X86_REG_IP));
        end(Outcome::fault, -1, text);
    }
    if (virtual_time && now >= time_limit && outcome == Outcome::running)
        end(Outcome::timeout, -1, "the virtual clock ran out");
}

void Pc386::close_files() {
    for (auto &f : files)
        ::close(f.second.fd);
    files.clear();
}

bool Pc386::writing(const char *name) const {
    for (auto &f : files)
        if (strcasecmp(f.second.name.c_str(), name) == 0) return true;
    return false;
}

void Pc386::speaker_event(int hz) {
    if (!record_speaker) speaker.clear();
    speaker.push_back(emu::SpeakerEvent{time(), hz});
}

void Pc386::end(Outcome how, int status, const std::string &why) {
    if (outcome != Outcome::running) return;
    outcome = how;
    exit_status = status;
    fault_text = why;
    stop();
}

void Pc386::fail(const std::string &why) {
    std::fprintf(stderr, "tolvarn386: %s\n", why.c_str());
    std::exit(3);
}

void Pc386::on_outside(uint64_t address) {
    char text[96];
    std::snprintf(text, sizeof text, "a jump to %05llX, outside the program's memory",
                  (unsigned long long)address);
    end(Outcome::fault, -1, text);
}

// The devices' time: the board, the tests' and the BIOS's timed events, the
// timer tick, and a person's terminal.
void Pc386::service() {
    if (virtual_time && now >= time_limit) {
        end(Outcome::timeout, -1, "the virtual clock ran out");
        return;
    }
    board.advance(now);
    // The screen model is looked at when something may look at it: a timed
    // action, the terminal.
    sync_screen();
    run_due();
    if (now >= next_tick_) {
        // Channel 0's output: a rising edge each period. The line falls when
        // the CPU acknowledges, so that a masked tick stays requested.
        pic.set_line(0, false);
        pic.set_line(0, true);
        next_tick_ += tick_period();
        if (next_tick_ <= now) next_tick_ = now + tick_period();
    }
    if ((terminal || emu::Terminal::stop_requested) && now >= next_poll_) {
        next_poll_ = now + 4'000'000;
        if (emu::Terminal::stop_requested && !typeahead.empty()) typeahead.clear();
        if (emu::Terminal::stop_requested && feed) feed->clear();
        const int64_t host = virtual_time ? now : host_now();
        if (emu::Terminal::stop_overdue(host, now)) {
            // A guest that never reads its keys (a loop, interrupts off) still ends.
            end(Outcome::fault, -1, emu::Terminal::stop_overdue_reason());
            return;
        }
        if (emu::Terminal::stop_requested == 1) {
            // End through the program's own Alt-X, whatever it was doing.
            emu::Terminal::stop_requested = 2;
            emu::Terminal::stop_typed(host, now);
            keys.reset();
            Services::clear_keys(*this);
            keys.push((uint16_t)(emu::alt_scan('x') << 8));
        }
        if (terminal) terminal->poll(now);
    }
    top_up_keys();
    reschedule();
}

void Pc386::top_up_keys(bool asked) {
    while (!typeahead.empty() && !keys.full()) {
        keys.push(typeahead.front());
        typeahead.pop_front();
    }
    while (!keys.empty() && Services::push_key(*this, keys.keys[keys.head]))
        keys.pop();
    // The program has read the last key (both bytes of an extended one) and
    // gone round its loop since.
    uint16_t key;
    if (asked && feed && keys.empty() && pending_scan < 0 && Services::keys_empty(*this) &&
        feed->take(time(), &key))
        Services::push_key(*this, key);
}

// A pending IRQ is acknowledged and entered through the vector table while
// the CPU's interrupt flag is set.
void Pc386::interrupt() {
    if (!(Services::reg(*this, UC_X86_REG_EFLAGS) & 0x200) || !pic.intr()) return;
    uint8_t vector = pic.acknowledge();
    if (vector == 0x08) pic.set_line(0, false);
    deliver(vector, (uint16_t)Services::reg(*this, UC_X86_REG_IP));
}

// What the CPU does for an interrupt: FLAGS, CS and IP onto the stack, IF
// and TF cleared, CS:IP from the vector table.
void Pc386::deliver(uint8_t vector, uint16_t return_ip) {
    uint16_t flags = (uint16_t)Services::reg(*this, UC_X86_REG_EFLAGS);
    Services::push(*this, flags);
    Services::push(*this, (uint16_t)Services::reg(*this, UC_X86_REG_CS));
    Services::push(*this, return_ip);
    Services::set_reg(*this, UC_X86_REG_EFLAGS, flags & ~0x300u);
    uint32_t v = this->vector(vector);
    Services::set_reg(*this, UC_X86_REG_CS, v >> 16);
    Services::set_reg(*this, UC_X86_REG_IP, v & 0xFFFF);
}

// A service's "not yet": the INT runs again, after DOS's idle hook, or
// after the clock has moved on with interrupts enabled, as DOS waits.
void Pc386::again(const Again &a, uint16_t int_ip) {
    Services::set_reg(*this, UC_X86_REG_IP, int_ip);
    if (a.idle_hook) return deliver(0x28, int_ip);
    if (a.at_most < 0) return;
    Services::set_reg(*this, UC_X86_REG_EFLAGS, Services::reg(*this, UC_X86_REG_EFLAGS) | 0x200);
    idle(a.at_most);
}

// Every INT instruction and CPU exception comes here, IP already past an
// INT. A service whose stub the vector still points at, or whose stub runs
// (the program chained to it), is served here; any other vector is entered.
void Pc386::on_interrupt(uint32_t intno) {
    uint16_t cs = (uint16_t)Services::reg(*this, UC_X86_REG_CS);
    uint16_t ip = (uint16_t)Services::reg(*this, UC_X86_REG_IP);
    uint32_t at = (uint32_t)cs * 16 + ip;
    bool software = intno < 256 && at >= 2 && mem_[at - 2] == 0xCD && mem_[at - 1] == intno;
    bool int3 = intno == 3 && at >= 1 && mem_[at - 1] == 0xCC;
    uint32_t stub = Services::stub(intno);
    if (!software && !int3) {
        // A fault: IP is at the instruction that caused it.
        if (vector(intno) == stub) {
            static const char *const names[] = {"divide error",   "debug",          "NMI",
                                                "breakpoint",     "overflow",       "bound range",
                                                "invalid opcode", "no coprocessor", "double fault"};
            char text[128];
            std::snprintf(text, sizeof text, "CPU exception %02X (%s) at %04X:%04X, no handler",
                          intno, intno < 9 ? names[intno] : "protection", cs, ip);
            end(Outcome::fault, -1, text);
            return;
        }
        deliver((uint8_t)intno, ip);
        return;
    }
    bool own_stub = ((uint32_t)cs << 16 | (uint16_t)(ip - 2)) == stub;
    if (own_stub || vector(intno) == stub) {
        serving_ = true; // the BIOS's and DOS's own port accesses are not the program's
        Again a = Services::serve(*this, (uint8_t)intno);
        serving_ = false;
        if (a.wait) again(a, (uint16_t)(ip - 2));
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
    wait_until(now - low);
}

bool Pc386::wait_until(int64_t until) {
    for (;;) {
        int64_t wait = until - host_now();
        if (wait <= 100'000) return false;
        pollfd fds[4];
        int n = line_pollfds(board, fds, 4);
        bool woken = false;
        if (terminal && wait > 500'000) {
            if (terminal->wait_input((int)std::max<int64_t>(1, wait / 1'000'000), fds, n)) {
                next_poll_ = next_due_ = 0; // the next service looks at the key
                woken = true;
            }
        } else {
            timespec ts{wait / 1'000'000'000, (long)(wait % 1'000'000'000)};
            if (n)
                ppoll(fds, (nfds_t)n, &ts, nullptr);
            else
                nanosleep(&ts, nullptr);
        }
        for (int i = 0; i < n; ++i)
            if (fds[i].revents) {
                board.woken();
                next_due_ = 0;
                woken = true;
            }
        if (woken) return true;
    }
}

// Called from a service that found nothing to do (INT 16h with no key, the
// idle calls): the clock goes to the next event, at most `at_most` on, and the
// slice ends so that what falls due is served. A person's host sleeps until
// then, waking at once for a key, a peer's byte or a signal.
void Pc386::idle(int64_t at_most) {
    int64_t t = time();
    int64_t until = std::min(next_due_, t + at_most);
    sync_screen();
    if (!virtual_time && video.changes == idle_changes_) {
        // Nothing on screen to show: sleep on past the periodic looks, up to
        // 50 ms (a key, a peer's byte or a signal ends the sleep at once).
        int64_t timed = std::min({board.next_timed(), next_timed(), next_tick_});
        // Held keys are looked at again within a millisecond.
        if (feed && feed->held()) timed = std::min(timed, t + 1'000'000);
        until = std::min(timed, t + 50'000'000);
    }
    idle_changes_ = video.changes;
    if (until > t) {
        // The emulated clock may lead the host's by a little: the host sleeps
        // until 1 ms before `until`, and the clock goes there unless a key or
        // a peer's byte woke the host early, when it stands at the host's.
        if (!virtual_time && until > host_now() + 1'000'000 && wait_until(until - 1'000'000))
            until = std::min(until, std::max(t, host_now()));
        jump_to(until);
    }
    stop();
}

} // namespace cpu386
