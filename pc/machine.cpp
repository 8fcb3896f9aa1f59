#include "pc/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include "host/files.h"
#include "host/key_feed.h"
#include "host/lines/lines.h"
#include "host/terminal.h"
#include "pc/services.h"

#include "devices/bus.h"

namespace emu {

Machine::Machine() {
    // A little past the end, so that a word at the last address stays inside.
    mem_ = static_cast<uint8_t *>(aligned_alloc(4096, memory_size + 4096));
    std::memset(mem_, 0, memory_size + 4096);
    pic.watch(&next_look_);
}

Machine::~Machine() {
    close_files();
    std::free(mem_);
}

void Machine::set_vector(int n, uint32_t v) {
    put16(n * 4u, (uint16_t)v);
    put16(n * 4u + 2, (uint16_t)(v >> 16));
}

void Machine::power_on() {
    reset_clock();
    std::memset(mem_, 0, memory_size);
    floating_reads = 0;
    unserved_calls.clear();
    pic.reset();
    kbc.reset();
    clock_epoch = Mc146818::epoch(virtual_time);
    cmos.reset(clock_epoch);
    pit.reset();
    crtc.reset();
    port61 = 0;
    post = 0;
    board.configure(board_config, &pic);
    post_decoded_ = !board.decodes(0x80);
    plug_loopbacks(board, board_config);
    board.set_access_time(io_cost); // the chips are held for the whole bus cycle
    keys.reset();
    typeahead.clear();
    trace.clear();
    speaker.clear();
    outcome = Outcome::running;
    exit_status = -1;
    fault_text.clear();
    close_files();
    dta = 0;
    default_drive = 2;
    break_check = false;
    console_line.clear();
    line_done = false;
    flushing = false;
    searches.clear();
    child = {};
    console_done = 0;
    current_psp = psp_segment;
    exit_code = 0;
    pending_scan = -1;
    next_tick_ = pit.next_rise(0, 0);
    next_poll_ = 0;
    bios_power_on(*this);
    if (cpu_reads_screen_)
        for (int i = 0; i < Video::cells_n; ++i)
            put16(screen_at + i * 2, start_cell);
    video.clear(start_cell);
    last_screen.reset();
}

bool Machine::load(const std::vector<uint8_t> &image, const std::vector<std::string> &args,
                   Regs &r) {
    return dos_load(*this, image, args, r);
}

// ---- the bus

void Machine::out_traced(uint16_t port, uint8_t value, uint64_t seq) {
    trace.push_back(PortAccess{now, seq, port, value, true});
    write_port(port, value);
}

void Machine::pic_out(uint16_t port, uint8_t value) {
    pic.write(port, value);
}

uint8_t Machine::in_traced(uint16_t port, uint64_t seq) {
    uint8_t v = read_port(port, true);
    trace.push_back(PortAccess{now, seq, port, v, false});
    return v;
}

uint8_t Machine::board_in(uint16_t port) {
    uint8_t v;
    if (board.read_data_quick(port, now, v)) return v;
    return board_read(port);
}

// The whole way, out of the short one's line: it needs the registers the
// short way would otherwise save and restore.
uint8_t Machine::board_read(uint16_t port) {
    const uint8_t v = board.read(port, now);
    board_due_by(board.next_event());
    return v;
}

void Machine::board_out(uint16_t port, uint8_t value) {
    board.write(port, value, now);
    board_due_by(board.next_event());
}

uint8_t Machine::device_in(uint16_t port, bool program) {
    switch (decode(board, port)) {
    case Device::pic: return pic.read(port);
    case Device::pit: return pit.read(port, now);
    case Device::system:
        // Bit 4 is the DRAM refresh request, toggling every 15.085 us; bit 5
        // channel 2's output.
        return (uint8_t)((port61 & 0x0F) | ((now / 15'085) & 1) << 4 | (pit.out2(now) ? 0x20 : 0));
    case Device::kbc: return kbc.read(port);
    case Device::cmos: return cmos.read(port, now);
    case Device::crtc: return crtc.read(port);
    case Device::crtc_status: return Crtc::status(now);
    case Device::board:
    case Device::post: return read_port(port, program);
    case Device::none: break;
    }
    if (program) ++floating_reads;
    return 0xFF; // a floating bus where nothing decodes the port
}

void Machine::device_out(uint16_t port, uint8_t value) {
    switch (decode(board, port)) {
    case Device::pit: {
        int done = pit.write(port, value, now);
        if (port == 0x40 || port == 0x43) {
            next_tick_ = pit.next_rise(0, now);
            due_by(next_tick_);
        }
        if (done == 2) speaker_changed(port61);
        break;
    }
    case Device::system: {
        uint8_t before = port61;
        port61 = value;
        pit.set_gate(2, value & 1, now);
        speaker_changed(before);
        break;
    }
    case Device::kbc: kbc.write(port, value); break;
    case Device::cmos: cmos.write(port, value, now); break;
    case Device::crtc:
        if (crtc.write(port, value)) video.set_cursor(crtc.cursor() % Video::cells_n);
        break;
    default: break; // the board, the PIC and POST are out's own; nothing else decodes
    }
}

// The speaker sounds channel 2's tone while port 61h has both its gate and
// its data bit on.
void Machine::speaker_changed(uint8_t before) {
    bool was = (before & 3) == 3, is = (port61 & 3) == 3;
    if (is) {
        int hz = (int)(I8254::hz / pit.divisor(2));
        if (!was || speaker.empty() || speaker.back().hz != hz) {
            speaker_event(hz);
            if (terminal && !was) terminal->bell(true);
        }
    } else if (was) {
        speaker_event(0);
    }
}

// A peer's BEL flood rings the bell thousands of times a second: unless a
// test keeps the record, an event drops what it ends (a tone ends the tone
// before it; a bell the bell before it) and what has died away.
void Machine::speaker_event(int hz) {
    if (!record_speaker)
        std::erase_if(speaker, [this, hz](const SpeakerEvent &e) {
            bool bell = e.hz < 0;
            return bell == (hz < 0) || (bell && now - e.when >= bell_ns);
        });
    speaker.push_back(SpeakerEvent{now, hz});
}

void Machine::bell() {
    speaker_event(-1);
    if (terminal) terminal->bell(true);
}

// ---- time

// Channel 0's output rising: an edge on IRQ 0. The line falls when the CPU
// acknowledges, so that a masked tick stays requested.
void Machine::tick() {
    pic.set_line(0, false);
    pic.set_line(0, true);
    next_tick_ = pit.next_rise(0, now);
}

void Machine::service() {
    if (virtual_time && now >= time_limit) {
        end(Outcome::timeout, -1, "the virtual clock ran out");
        return;
    }
    board.advance(now);
    run_due();
    if (now >= next_tick_) tick();
    // Keys, signals and the screen are looked at every 4 ms; a wait that
    // sees a key come in has them looked at at once.
    if ((terminal || Terminal::stop_requested) && now >= next_poll_) {
        next_poll_ = now + 4'000'000;
        if (Terminal::stop_requested && !typeahead.empty()) typeahead.clear();
        if (Terminal::stop_requested && feed) feed->clear();
        const int64_t host = virtual_time ? now : host_now();
        if (Terminal::stop_overdue(host, now)) {
            // A guest that never reads its keys (a loop, interrupts off) still ends.
            end(Outcome::fault, -1, Terminal::stop_overdue_reason());
            return;
        }
        if (Terminal::stop_requested == 1) {
            // End through the program's own Alt-X, whatever it was doing.
            Terminal::stop_requested = 2;
            Terminal::stop_typed(host, now);
            keys.reset();
            bios_clear_keys(*this);
            pending_scan = -1;
            keys.push((uint16_t)(alt_scan('x') << 8));
        }
        if (terminal) terminal->poll(now);
        // The frame a key put off comes a millisecond on: what the program
        // sends for the key has gone out by then, and the echo shows at
        // once rather than at the next periodic look.
        if (terminal && terminal->frame_put_off()) next_poll_ = now + 1'000'000;
    }
    top_up_keys();
}

void Machine::move_keys(bool asked) {
    while (!typeahead.empty() && !keys.full()) {
        keys.push(typeahead.front());
        typeahead.pop_front();
    }
    while (!keys.empty() && bios_push_key(*this, keys.keys[keys.head]))
        keys.pop();
    // The program has read the last key (both bytes of an extended one) and
    // gone round its loop since.
    uint16_t key;
    if (asked && feed && keys.empty() && pending_scan < 0 && bios_keys_empty(*this) &&
        feed->take(now, &key))
        bios_push_key(*this, key);
}

int64_t Machine::idle_until(int64_t t, int64_t at_most) {
    key_woke = false;
    int64_t until = std::min(next_event(), t + at_most);
    if (!virtual_time && !(terminal && terminal->frame_owed())) {
        // Nothing on screen to show: sleep on past the periodic looks, up to
        // 60 ms (a key, a peer's byte or a signal ends the sleep at once).
        // That is longer than the timer's tick (54.9 ms), so a program
        // waiting for a key wakes the host once a tick and not twice; the
        // bound is for one with the timer masked, whose lines' pins are
        // still looked at. While the terminal has something to show, its
        // next look comes.
        int64_t timed = std::min({board.next_timed(), next_timed(), next_tick_});
        // Held keys are looked at again within a millisecond.
        if (feed && feed->held()) timed = std::min(timed, t + 1'000'000);
        until = std::min(timed, t + 60'000'000);
    }
    if (until <= t || virtual_time) return std::max(t, until);
    // Nothing happens before `until`, and the program cannot tell how long
    // that took: the emulated clock goes straight there, running up to 5 ms
    // ahead of the host's, instead of spinning through a wait too short to
    // sleep. Once that far ahead the host sleeps until it is 1 ms ahead, or
    // until a key, a peer's byte or a signal, when the clock stands at the
    // host's. The clock is read only when the last reading no longer shows
    // the jump to be within the lead.
    const int64_t lead = 5'000'000, low = 1'000'000;
    int64_t host = host_seen();
    if (until > host + lead) host = host_now();
    if (until <= host + lead) return until;
    if (sleep_until(until - low)) until = std::min(until, std::max(t, host_now()));
    return until;
}

bool Machine::sleep_until(int64_t until) {
    for (;;) {
        int64_t wait = until - host_now();
        if (wait <= 100'000) return false;
        pollfd fds[4];
        int n = line_pollfds(board, fds, 4);
        bool woken = false, key = false;
        if (terminal) {
            if (terminal->wait_input(wait, fds, n)) {
                wake(); // the next service looks at the key
                woken = key = key_woke = true;
            }
        } else {
            timespec ts{wait / 1'000'000'000, (long)(wait % 1'000'000'000)};
            if (n)
                ppoll(fds, (nfds_t)n, &ts, nullptr);
            else
                nanosleep(&ts, nullptr);
        }
        bool lines = false;
        for (int i = 0; i < n; ++i)
            if (fds[i].revents) {
                board.woken();
                woken = lines = true;
            }
        // A key, the lines quiet all through the wait: the wait was a look
        // at them, and the board's periodic one, often due by now, comes
        // after the key has gone out rather than before.
        if (key && !lines) board.put_off_look(std::max(now, host_now()) + 1'000'000);
        if (Terminal::stop_requested == 1) {
            wake(); // a signal ended the wait
            woken = true;
        }
        if (woken) return true;
    }
}

void Machine::unserved(uint8_t n, uint8_t ah) {
    char text[32];
    std::snprintf(text, sizeof text, "INT %02Xh AH=%02Xh", n, ah);
    if (std::find(unserved_calls.begin(), unserved_calls.end(), text) == unserved_calls.end())
        unserved_calls.push_back(text);
}

void Machine::end(Outcome how, int status, const std::string &why) {
    if (outcome != Outcome::running) return;
    outcome = how;
    exit_status = status;
    fault_text = why;
    halt();
}

// ---- the screen

void Machine::screen_put(int at, uint16_t cell) {
    if (at < 0 || at >= Video::cells_n) return;
    if (cpu_reads_screen_) put16(screen_at + at * 2, cell);
    video.put(at, cell);
}

void Machine::screen_fill(int at, int n, uint16_t cell) {
    if (at < 0 || at >= Video::cells_n) return;
    n = std::min(n, Video::cells_n - at);
    if (n == Video::cells_n) {
        uint16_t next[Video::cells_n];
        std::fill(next, next + n, cell);
        last_screen.before(video, next);
    }
    if (cpu_reads_screen_)
        for (int i = 0; i < n; ++i)
            put16(screen_at + (at + i) * 2, cell);
    video.fill(at, n, cell);
}

void Machine::screen_move(int to, int from, int n) {
    if (to < 0 || from < 0 || to >= Video::cells_n || from >= Video::cells_n) return;
    n = std::min({n, Video::cells_n - to, Video::cells_n - from});
    if (cpu_reads_screen_)
        std::memmove(mem_ + screen_at + to * 2, mem_ + screen_at + from * 2, (size_t)n * 2);
    video.move(to, from, n);
}

void Machine::screen_write(int at, int n, const uint16_t *cells) {
    if (at < 0 || at >= Video::cells_n) return;
    n = std::min(n, Video::cells_n - at);
    if (cpu_reads_screen_)
        for (int i = 0; i < n; ++i)
            put16(screen_at + (at + i) * 2, cells[i]);
    video.write(at, n, cells);
}

void Machine::sync_screen() {
    video.set_cursor(crtc.cursor() % Video::cells_n);
    last_screen.look(video);
}

// ---- DOS

bool Machine::writing(const char *name) const {
    for (auto &f : files)
        if (strcasecmp(f.second.name.c_str(), name) == 0) return true;
    return false;
}

void Machine::close_files() {
    for (auto &f : files)
        if (f.second.fd >= 0) ::close(f.second.fd);
    files.clear();
}

void Machine::abandon_child() {
    if (child.stage != ChildRun::Stage::running) return;
    if (child.pid) {
        end_program(child.pid);
        if (terminal) terminal->resume();
    }
    child = {};
}

} // namespace emu
