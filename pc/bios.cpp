// The PC's BIOS: the vector table and the entries it starts out pointing at,
// the BIOS data area, the timer tick, the keyboard, video and equipment
// services and the default handlers of the hardware interrupts.
#include <algorithm>
#include <cstring>

#include "pc/services.h"

namespace emu {

namespace {

constexpr uint32_t bda = Machine::bda;
constexpr uint32_t stubs_at = 0xF1000;

// A poll that found nothing: the program may be waiting. With interrupts
// disabled (a hook that chained to the BIOS's own) nothing could end the
// wait: time then passes only as the program takes it.
Again polled_empty(const Regs &r) {
    Again a;
    if (r.flags & Regs::iflag) a.idle = true;
    return a;
}

// ---- video

void video_service(Machine &m, Regs &r) {
    switch (r.ah()) {
    case 0x02:
        m.set_cursor(std::min(r.dx >> 8, 24) * Video::cols + std::min(r.dx & 0xFF, 79));
        break;
    case 0x03:
        r.dx = m.get16(bda + 0x50);
        r.cx = m.get16(bda + 0x60);
        break;
    case 0x08: r.ax = m.cell(m.cursor_cell()); break;
    case 0x09: {
        int at = m.cursor_cell();
        m.screen_fill(at, std::min<int>(r.cx, Video::cells_n - at),
                      (uint16_t)((r.bx & 0xFF) << 8 | r.al()));
        break;
    }
    case 0x0E: teletype(m, r.al()); break;
    case 0x0F:
        r.ax = 0x5003;
        r.bx &= 0x00FF; // page 0
        break;
    default: m.unserved(0x10, r.ah()); break;
    }
}

// ---- keyboard

bool key_waiting(const Machine &m, uint16_t *key) {
    uint16_t head = m.get16(bda + 0x1A), tail = m.get16(bda + 0x1C);
    if (head == tail) return false;
    *key = m.get16(bda + head);
    return true;
}

uint16_t pop_key(Machine &m) {
    uint16_t head = m.get16(bda + 0x1A), key = m.get16(bda + head);
    head = (uint16_t)(head + 2 == 0x3E ? 0x1E : head + 2);
    m.put16(bda + 0x1A, head);
    return key;
}

Again keyboard_service(Machine &m, Regs &r) {
    uint16_t key;
    switch (r.ah()) {
    case 0x00:
    case 0x10: {
        m.top_up_keys(true);
        if (!key_waiting(m, &key)) return Again::retry(1'000'000);
        r.ax = pop_key(m);
        Again a;
        a.active = true;
        return a;
    }
    case 0x01:
    case 0x11:
        m.top_up_keys(true);
        if (key_waiting(m, &key)) {
            r.ax = key;
            r.set(Regs::zero, false);
            return {};
        }
        r.set(Regs::zero, true);
        return polled_empty(r);
    case 0x02: r.set_al(0); break;
    default: m.unserved(0x16, r.ah()); break;
    }
    return {};
}

// The master's level 2 (the cascade) is ended, never masked, or every slave
// line would be cut off.
void end_cascade(Machine &m) {
    if (m.pic.in_service(false) & 0x04) m.pic.write(0x20, 0x20);
}

// Only a hardware interrupt reaches the BIOS's handler with its line in
// service: that one is masked and ended, so that it cannot come again.
void unexpected_irq(Machine &m, uint8_t n) {
    bool slave = n >= 0x70;
    int bit = slave ? n - 0x70 : n - 0x08;
    if (!(m.pic.in_service(slave) & (1 << bit))) return;
    if (slave) {
        m.pic.write(0xA1, m.pic.mask(true) | (uint8_t)(1u << bit));
        m.pic.write(0xA0, 0x20);
    } else {
        m.pic.write(0x21, m.pic.mask(false) | (uint8_t)(1u << bit));
    }
    m.pic.write(0x20, 0x20);
}

} // namespace

void bios_power_on(Machine &m) {
    uint8_t *mem = m.memory();
    for (uint32_t n = 0; n < 256; ++n) {
        m.set_vector((int)n, Machine::stub(n));
        uint8_t *s = mem + stubs_at + n * 16;
        s[0] = 0xCD;
        s[1] = (uint8_t)n;
        bool flags = n == 0x16 || n == 0x21 || n == 0x2F || n == 0x1A;
        if (flags) {
            s[2] = 0xCA; // retf 2: the flags the service set stay
            s[3] = 0x02;
            s[4] = 0x00;
        } else if (n == 0x08) {
            // The timer tick: the count, then INT 1Ch through the vector
            // table, then the end of interrupt.
            static const uint8_t tail[] = {0xCD, 0x1C, 0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF};
            std::memcpy(s + 2, tail, sizeof tail);
        } else {
            s[2] = 0xCF; // iret
        }
    }
    mem[0xFFFFE] = 0xFC;         // the model byte: an AT
    m.put16(bda + 0x10, m.fpu ? 0x0023 : 0x0021); // a floppy drive, 80 x 25 colour, the FPU
    m.put16(bda + 0x13, (uint16_t)(m.dos.memory_top / 64)); // KiB of conventional memory
    m.put16(bda + 0x1A, 0x1E);                              // keyboard buffer head and tail
    m.put16(bda + 0x1C, 0x1E);
    m.put16(bda + 0x80, 0x1E); // its start and end
    m.put16(bda + 0x82, 0x3E);
    mem[bda + 0x49] = 3;         // video mode 3
    m.put16(bda + 0x4A, 80);     // columns
    m.put16(bda + 0x4C, 0x1000); // page size
    m.put16(bda + 0x60, 0x0607); // cursor shape
    m.put16(bda + 0x63, 0x3D4);  // CRTC port
    mem[bda + 0x65] = 0x29;
    mem[bda + 0x84] = 24; // rows - 1
    mem[bda + 0x85] = 16; // character height
}

bool bios_push_key(Machine &m, uint16_t key) {
    uint16_t head = m.get16(bda + 0x1A), tail = m.get16(bda + 0x1C);
    uint16_t next = (uint16_t)(tail + 2 == 0x3E ? 0x1E : tail + 2);
    if (next == head) return false;
    m.put16(bda + tail, key);
    m.put16(bda + 0x1C, next);
    return true;
}

bool bios_keys_empty(const Machine &m) {
    return m.get16(bda + 0x1A) == m.get16(bda + 0x1C);
}

void bios_clear_keys(Machine &m) {
    m.put16(bda + 0x1A, m.get16(bda + 0x1C));
}

// The colours already on screen stay; the whole screen scrolls at the bottom.
void teletype(Machine &m, uint8_t c) {
    int at = m.cursor_cell();
    int x = at % Video::cols, y = at / Video::cols;
    switch (c) {
    case 7: m.bell(); return;
    case 8:
        if (x > 0) --x;
        break;
    case 10: ++y; break;
    case 13: x = 0; break;
    default:
        m.screen_put(at, (uint16_t)((m.cell(at) & 0xFF00) | c));
        if (++x == Video::cols) {
            x = 0;
            ++y;
        }
    }
    if (y == Video::rows) {
        uint16_t blank = (uint16_t)((m.cell((Video::rows - 1) * Video::cols + x) & 0xFF00) | ' ');
        m.screen_move(0, Video::cols, Video::cells_n - Video::cols);
        m.screen_fill(Video::cells_n - Video::cols, Video::cols, blank);
        y = Video::rows - 1;
    }
    m.set_cursor(y * Video::cols + x);
}

void bios_tick_done(Machine &m) {
    m.pic.write(0x20, 0x20);
}

Again bios_service(Machine &m, uint8_t n, Regs &r) {
    switch (n) {
    case 0x08: { // the timer tick's count, and the midnight flag
        uint32_t ticks;
        std::memcpy(&ticks, m.memory() + bda + 0x6C, 4);
        if (++ticks >= 0x1800B0) {
            ticks = 0;
            m.memory()[bda + 0x70] = 1;
        }
        std::memcpy(m.memory() + bda + 0x6C, &ticks, 4);
        break;
    }
    case 0x0A: end_cascade(m); break; // reached from IRQ 9's handler below
    case 0x71: {
        // IRQ 9 is where the PC's IRQ 2 arrives on the AT: ended at the
        // slave, then on as INT 0Ah through the vector table, so a handler
        // written for IRQ 2 runs and ends it at the master.
        if (!(m.pic.in_service(true) & 0x02)) break;
        m.pic.write(0xA0, 0x20);
        Again a;
        a.chain = 0x0A;
        return a;
    }
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x70:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x77: unexpected_irq(m, n); break;
    case 0x10: video_service(m, r); break;
    case 0x11: r.ax = m.get16(bda + 0x10); break;
    case 0x12: r.ax = m.get16(bda + 0x13); break;
    case 0x16: return keyboard_service(m, r);
    case 0x1A:
        if (r.ah() == 0) {
            r.cx = m.get16(bda + 0x6E);
            r.dx = m.get16(bda + 0x6C);
            r.set_al(m.memory()[bda + 0x70]);
            m.memory()[bda + 0x70] = 0;
        } else {
            m.unserved(0x1A, r.ah());
        }
        break;
    // The hooks the BIOS and DOS call for a program to take over: their
    // own entries only return.
    case 0x1B:
    case 0x1C:
    case 0x23:
    case 0x24: break;
    case 0x28: return polled_empty(r); // DOS idle: a program telling it waits
    case 0x2F:
        // The multiplex interrupt: nothing installed; 1680h gives up the
        // time slice, as a waiting program does under a multitasker.
        if (r.ax == 0x1680) {
            r.set_al(0);
            return polled_empty(r);
        } else if (r.al() == 0) {
            r.set_al(0); // an installation check: not installed
        }
        break;
    default: m.unserved(n, r.ah()); break;
    }
    return {};
}

} // namespace emu
