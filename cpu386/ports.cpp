// The I/O ports a DOS program reaches on this PC: the serial board, the
// 8259s, the PIT, port 61h (speaker gate, refresh toggle) and the CRTC; and
// the text screen, read back from B800 after every slice of instructions.
#include <algorithm>
#include <cstring>
#include <unicorn/unicorn.h>

#include "cpu386/pc386.h"
#include "devices/bus.h"
#include "cpu386/services.h"
#include "host/terminal.h"

namespace cpu386 {

namespace {
constexpr int64_t pit_hz = 1'193'182;
constexpr uint32_t screen_at = 0xB8000;

} // namespace

int64_t Pc386::tick_period() const {
    int64_t r = pit_[0].reload ? pit_[0].reload : 65536;
    return r * 1'000'000'000 / pit_hz;
}

// A counter's value now. In mode 3 (square wave, as the BIOS sets channel 0)
// it steps down by 2 each input clock and runs through its range twice a period.
uint16_t Pc386::pit_count(int channel) const {
    const Counter &c = pit_[channel];
    int64_t r = c.reload ? c.reload : 65536;
    int64_t clocks = (int64_t)((__int128)time() * pit_hz / 1'000'000'000);
    int64_t v = (c.mode & 3) == 3 ? r - (2 * clocks) % r : r - clocks % r;
    return (uint16_t)v;
}

void Pc386::speaker_changed(uint8_t before) {
    bool was = (before & 3) == 3, is = (port61_ & 3) == 3;
    if (is) {
        int64_t r = pit_[2].reload ? pit_[2].reload : 65536;
        int hz = (int)(pit_hz / r);
        if (!was || speaker.empty() || speaker.back().hz != hz) {
            speaker_event(hz);
            if (terminal && !was) terminal->bell(true);
        }
    } else if (was) {
        speaker_event(0);
    }
}

void Pc386::pit_write(uint16_t port, uint8_t value) {
    if (port == 0x43) {
        int sc = value >> 6;
        if (sc == 3) return; // read-back: not on an 8253
        Counter &c = pit_[sc];
        int rw = (value >> 4) & 3;
        if (rw == 0) {
            c.latch = pit_count(sc);
            c.latched = true;
            c.low_next = true;
        } else {
            c.mode = (uint8_t)((value >> 1) & 7);
            c.access = (uint8_t)rw;
            c.write_low = c.low_next = true;
            c.latched = false;
        }
    } else if (port >= 0x40 && port <= 0x42) {
        int n = port - 0x40;
        Counter &c = pit_[n];
        bool done = true;
        if (c.access == 1 || (c.access == 3 && c.write_low)) {
            c.reload = (uint16_t)((c.reload & 0xFF00) | value);
            if (c.access == 3) {
                c.write_low = false;
                done = false;
            }
        } else {
            c.reload = (uint16_t)((c.reload & 0x00FF) | value << 8);
            c.write_low = true;
        }
        if (done && n == 0) {
            next_tick_ = now + tick_period();
            next_due_ = std::min(next_due_, next_tick_);
        }
        if (done && n == 2) speaker_changed(port61_);
    }
}

uint8_t Pc386::port_in(uint16_t port) {
    ++port_accesses;
    extra_ += io_cost;
    bus_ns += io_cost;
    now = time();
    uint8_t v = 0xFF; // a floating bus where nothing decodes the port
    switch (emu::decode(board, port)) {
    case emu::Device::board:
        v = board.read(port, now);
        next_due_ = std::min(next_due_, board.next_event());
        break;
    case emu::Device::pic: v = pic.read(port); break;
    case emu::Device::pit: {
        if (port == 0x43) break; // the control word cannot be read
        Counter &c = pit_[port - 0x40];
        uint16_t value = c.latched ? c.latch : pit_count(port - 0x40);
        bool low = c.access == 1 || (c.access == 3 && c.low_next);
        v = low ? (uint8_t)value : (uint8_t)(value >> 8);
        if (c.access == 3) c.low_next = !c.low_next;
        if (c.access != 3 || c.low_next) c.latched = false;
        break;
    }
    case emu::Device::system: {
        // Bit 4 is the DRAM refresh request, toggling every 15.085 us; bit 5
        // channel 2's output.
        int64_t r = pit_[2].reload ? pit_[2].reload : 65536;
        int64_t clocks = (int64_t)((__int128)now * pit_hz / 1'000'000'000);
        bool out2 = (port61_ & 1) && (2 * clocks / r) % 2 == 0;
        v = (uint8_t)((port61_ & 0x0F) | ((now / 15'085) & 1) << 4 | (out2 ? 0x20 : 0));
        break;
    }
    case emu::Device::kbc: v = kbc.read(port); break;
    case emu::Device::cmos: v = cmos.read(port, now); break;
    case emu::Device::post: v = post; break;
    case emu::Device::crtc: v = port == 0x3D4 ? crtc_index_ : crtc_[crtc_index_ & 31]; break;
    case emu::Device::crtc_status: {
        // Display enable off during each line's retrace, vertical retrace at 60 Hz.
        bool hretrace = (now / 1'000) % 64 >= 50;
        bool vretrace = now % 16'683'000 < 1'200'000;
        v = (uint8_t)((hretrace || vretrace ? 1 : 0) | (vretrace ? 8 : 0));
        break;
    }
    case emu::Device::none:
        if (!serving_ && Services::reg(*this, UC_X86_REG_CS) != Services::bios_segment)
            ++floating_reads;
        break;
    }
    if (trace_ports && !serving_ && Services::reg(*this, UC_X86_REG_CS) != Services::bios_segment)
        trace.push_back(emu::PortAccess{now, instructions + executed_, port, v, false});
    if (pic.intr()) limit_ = executed_; // an interrupt may be taken after this instruction
    return v;
}

void Pc386::port_out(uint16_t port, uint8_t value) {
    ++port_accesses;
    extra_ += io_cost;
    bus_ns += io_cost;
    now = time();
    if (trace_ports && !serving_ && Services::reg(*this, UC_X86_REG_CS) != Services::bios_segment)
        trace.push_back(emu::PortAccess{now, instructions + executed_, port, value, true});
    switch (emu::decode(board, port)) {
    case emu::Device::board:
        board.write(port, value, now);
        next_due_ = std::min(next_due_, board.next_event());
        break;
    case emu::Device::pic: pic.write(port, value); break;
    case emu::Device::pit: pit_write(port, value); break;
    case emu::Device::system: {
        uint8_t before = port61_;
        port61_ = value;
        speaker_changed(before);
        break;
    }
    case emu::Device::kbc: kbc.write(port, value); break;
    case emu::Device::cmos: cmos.write(port, value); break;
    case emu::Device::post: post = value; break;
    case emu::Device::crtc:
        if (port == 0x3D4) {
            crtc_index_ = value;
        } else {
            // The move is taken once the low byte is in: between the two
            // writes the cursor is nowhere the program meant.
            int reg = crtc_index_ & 31;
            crtc_[reg] = value;
            if (reg == 0x0F) video.set_cursor((crtc_[0x0E] << 8 | value) % emu::Video::cells_n);
        }
        break;
    default: break;
    }
    if (pic.intr()) limit_ = executed_;
}

// The screen model's cells follow B800 store by store (screen_written), its
// cursor the CRTC's registers as the low byte is written. Here, as something
// may look at the screen, it is levelled and the last screen looked at.
void Pc386::sync_screen() {
    video.set_cursor((crtc_[0x0E] << 8 | crtc_[0x0F]) % emu::Video::cells_n);
    last_screen.look(video);
}

// A store to the screen's page, which the CPU does not make itself: the
// page is mapped read-only so that only these stores leave its fast path.
void Pc386::screen_written(uint64_t address, int size, int64_t value) {
    uint64_t v = (uint64_t)value;
    for (int i = 0; i < size && address + (uint64_t)i < 0xB9000; ++i, v >>= 8)
        mem_[address + (uint64_t)i] = (uint8_t)v;
    video.poke((uint32_t)(address - screen_at), size, (uint64_t)value);
}

} // namespace cpu386
