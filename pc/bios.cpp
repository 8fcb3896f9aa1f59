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

// ---- video: the colour text modes of a VGA, one page on the screen

constexpr uint16_t blank_cell = 0x0720;

// Cursor positions per page at 40:50, the active page at 40:62.
uint16_t cursor_of(const Machine &m, int page) {
    return m.get16(bda + 0x50 + (page & 7) * 2);
}

void set_mode(Machine &m, Regs &r) {
    const uint8_t mode = r.al() & 0x7F;
    if (mode != 2 && mode != 3) {
        m.unserved(0x10, 0x00); // graphics and 40-column modes are not shown
        return;
    }
    uint8_t *mem = m.memory();
    mem[bda + 0x49] = mode;
    m.put16(bda + 0x4A, Video::cols);
    m.put16(bda + 0x4C, 0x1000);
    m.put16(bda + 0x4E, 0);
    std::memset(mem + bda + 0x50, 0, 16);
    mem[bda + 0x62] = 0;
    mem[bda + 0x65] = mode == 3 ? 0x29 : 0x2D; // colour burst off in mode 2
    mem[bda + 0x66] = 0x30;
    mem[bda + 0x84] = Video::rows - 1;
    mem[bda + 0x85] = 16;
    // Bit 7: the screen was kept (AL bit 7 asked for it).
    mem[bda + 0x87] = (uint8_t)((mem[bda + 0x87] & 0x7F) | (r.al() & 0x80));
    m.put16(bda + 0x60, 0x0607);
    m.crtc.regs[0x0A] = 0x06;
    m.crtc.regs[0x0B] = 0x07;
    m.crtc.regs[0x0C] = m.crtc.regs[0x0D] = 0;
    if (!(r.al() & 0x80)) m.screen_fill(0, Video::cells_n, blank_cell);
    m.set_cursor(0);
    r.set_al(0x30);
}

// The window CH,CL to DH,DL moved up (or down) AL lines, the lines it
// leaves filled with blanks in attribute BH; AL 0 or past its height
// blanks it all.
void scroll(Machine &m, const Regs &r, bool up) {
    const int top = r.cx >> 8, left = r.cx & 0xFF;
    const int bottom = std::min(r.dx >> 8, Video::rows - 1),
              right = std::min(r.dx & 0xFF, Video::cols - 1);
    if (top > bottom || left > right) return;
    const int height = bottom - top + 1, width = right - left + 1;
    int lines = r.al();
    if (lines == 0 || lines > height) lines = height;
    const uint16_t blank = (uint16_t)((r.bx & 0xFF00) | ' ');
    for (int i = 0; i < height - lines; ++i) {
        const int to = up ? top + i : bottom - i, from = up ? to + lines : to - lines;
        m.screen_move(to * Video::cols + left, from * Video::cols + left, width);
    }
    for (int i = 0; i < lines; ++i) {
        const int row = up ? bottom - i : top + i;
        m.screen_fill(row * Video::cols + left, width, blank);
    }
}

void video_service(Machine &m, Regs &r) {
    uint8_t *mem = m.memory();
    const int page = r.bx >> 8;
    const bool shown = page == mem[bda + 0x62];
    switch (r.ah()) {
    case 0x00: set_mode(m, r); break;
    case 0x01:
        // The shape's start and end lines, in the CRTC and 40:60.
        m.put16(bda + 0x60, r.cx);
        m.crtc.regs[0x0A] = (uint8_t)(r.cx >> 8);
        m.crtc.regs[0x0B] = (uint8_t)r.cx;
        break;
    case 0x02:
        if (page > 7) break;
        m.put16(bda + 0x50 + page * 2, r.dx);
        if (shown) {
            // A cursor past the screen (row 25, as programs hide it) is
            // kept there; the CRTC is told where it is.
            const int at = (r.dx >> 8) * Video::cols + (r.dx & 0xFF);
            m.crtc.regs[0x0E] = (uint8_t)(at >> 8);
            m.crtc.regs[0x0F] = (uint8_t)at;
            if (at < Video::cells_n) m.video.set_cursor(at);
        }
        break;
    case 0x03:
        r.dx = cursor_of(m, page);
        r.cx = m.get16(bda + 0x60);
        break;
    case 0x05:
        // One page is shown: 0 is served, the others would need B800's
        // other pages on the screen.
        if (r.al() != 0) {
            m.unserved(0x10, 0x05);
            break;
        }
        mem[bda + 0x62] = 0;
        m.put16(bda + 0x4E, 0);
        m.crtc.regs[0x0C] = m.crtc.regs[0x0D] = 0;
        break;
    case 0x06: scroll(m, r, true); break;
    case 0x07: scroll(m, r, false); break;
    case 0x08:
        if (!shown) {
            m.unserved(0x10, 0x08);
            break;
        }
        r.ax = m.cell(m.cursor_cell());
        break;
    case 0x09:
    case 0x0A: {
        if (!shown) {
            m.unserved(0x10, r.ah());
            break;
        }
        const int at = m.cursor_cell(), n = std::min<int>(r.cx, Video::cells_n - at);
        if (r.ah() == 0x09) {
            m.screen_fill(at, n, (uint16_t)((r.bx & 0xFF) << 8 | r.al()));
        } else {
            for (int i = 0; i < n; ++i)
                m.screen_put(at + i, (uint16_t)((m.cell(at + i) & 0xFF00) | r.al()));
        }
        break;
    }
    case 0x0B:
        // The border's colour (BH 0) or the CGA palette (BH 1): kept in
        // 40:66; a text screen shows neither.
        if (page == 0)
            mem[bda + 0x66] = (uint8_t)((mem[bda + 0x66] & 0xE0) | (r.bx & 0x1F));
        else if (page == 1)
            mem[bda + 0x66] = (uint8_t)((mem[bda + 0x66] & 0xDF) | (r.bx & 1) << 5);
        break;
    case 0x0C: break; // pixels: a text mode has none
    case 0x0D: r.set_al(0); break;
    case 0x0E: teletype(m, r.al()); break;
    case 0x0F:
        r.set_ah((uint8_t)m.get16(bda + 0x4A));
        r.set_al(mem[bda + 0x49]);
        r.bx = (uint16_t)((r.bx & 0x00FF) | mem[bda + 0x62] << 8);
        break;
    case 0x12:
        if ((r.bx & 0xFF) != 0x10) {
            m.unserved(0x10, 0x12);
            break;
        }
        // Colour, 256 KiB, no feature bits, the switches of a colour monitor.
        r.bx = 0x0003;
        r.cx = mem[bda + 0x88] & 0x0F;
        break;
    case 0x1A:
        // The display combination: a VGA with a colour monitor, no second.
        if (r.al() == 0) {
            r.bx = 0x0008;
            r.set_al(0x1A);
        } else if (r.al() == 1) {
            r.set_al(0x1A);
        } else {
            m.unserved(0x10, 0x1A);
        }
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

// The keys of the enhanced keyboard that the old calls (00h, 01h) do not
// know are passed over; its grey keys come as their old twins.
bool old_key(uint16_t *key) {
    const uint8_t al = (uint8_t)*key, ah = (uint8_t)(*key >> 8);
    if (al == 0xE0 && ah) *key = (uint16_t)(ah << 8);
    return !((al == 0 && ah > 0x84) || (al == 0xF0 && ah));
}

// The next key an old call sees: the ones it does not know dropped.
bool old_key_waiting(Machine &m, uint16_t *key) {
    while (key_waiting(m, key)) {
        if (old_key(key)) return true;
        pop_key(m);
    }
    return false;
}

Again keyboard_service(Machine &m, Regs &r) {
    const uint8_t *mem = m.memory();
    const bool enhanced = r.ah() >= 0x10;
    uint16_t key;
    switch (r.ah()) {
    case 0x00:
    case 0x10: {
        m.top_up_keys(true);
        if (!(enhanced ? key_waiting(m, &key) : old_key_waiting(m, &key)))
            return Again::retry(1'000'000);
        pop_key(m);
        r.ax = key;
        Again a;
        a.active = true;
        return a;
    }
    case 0x01:
    case 0x11: {
        Again a;
        if (keyboard_poll_empty(m, r, a)) return a;
        m.top_up_keys(true);
        if (enhanced ? key_waiting(m, &key) : old_key_waiting(m, &key)) {
            r.ax = key;
            r.set(Regs::zero, false);
            return {};
        }
        r.set(Regs::zero, true);
        return polled_empty(r);
    }
    case 0x02: r.set_al(mem[bda + 0x17]); break;
    case 0x05: r.set_al(bios_push_key(m, r.cx) ? 0 : 1); break;
    case 0x12: {
        // AH: 40:18's left Ctrl, left Alt and the locks' keys down, 40:96's
        // right Ctrl and Alt, SysRq from 40:18 bit 2.
        const uint8_t f1 = mem[bda + 0x18], f3 = mem[bda + 0x96];
        r.set_al(mem[bda + 0x17]);
        r.set_ah((uint8_t)((f1 & 0x73) | (f3 & 0x0C) | (f1 & 0x04) << 5));
        break;
    }
    default: m.unserved(0x16, r.ah()); break;
    }
    return {};
}

// ---- INT 15h: the AT's system services

// The wait of 86h: while one runs, 40:A0 bit 0 is set and 40:9C holds its
// end, in us of the emulated clock (the low 32 bits).
Again system_service(Machine &m, Regs &r) {
    uint8_t *mem = m.memory();
    switch (r.ah()) {
    case 0x86: {
        const uint32_t now_us = (uint32_t)(m.now / 1000);
        uint32_t end;
        if (!(mem[bda + 0xA0] & 1)) {
            end = now_us + ((uint32_t)r.cx << 16 | r.dx);
            std::memcpy(mem + bda + 0x9C, &end, 4);
            mem[bda + 0xA0] |= 1;
        } else {
            std::memcpy(&end, mem + bda + 0x9C, 4);
        }
        const int32_t left = (int32_t)(end - now_us);
        r.set(Regs::carry, false);
        if (left > 0) return Again::retry((int64_t)left * 1000);
        mem[bda + 0xA0] &= (uint8_t)~1;
        break;
    }
    case 0x88:
        r.ax = (uint16_t)((Machine::memory_size - 0x100000) / 1024); // the HMA's 64 KiB
        r.set(Regs::carry, false);
        break;
    case 0xC0: // no configuration table, as the first AT
    default:
        if (r.ah() != 0xC0) m.unserved(0x15, r.ah());
        r.set_ah(0x86);
        r.set(Regs::carry, true);
        break;
    }
    return {};
}

// ---- INT 1Ah: the tick count and the CMOS clock

uint8_t cmos_get(Machine &m, uint8_t reg) {
    m.cmos.write(0x70, reg, m.now);
    return m.cmos.read(0x71, m.now);
}

void cmos_set(Machine &m, uint8_t reg, uint8_t v) {
    m.cmos.write(0x70, reg, m.now);
    m.cmos.write(0x71, v, m.now);
}

void time_service(Machine &m, Regs &r) {
    uint8_t *mem = m.memory();
    r.set(Regs::carry, false);
    switch (r.ah()) {
    case 0x00:
        r.cx = m.get16(bda + 0x6E);
        r.dx = m.get16(bda + 0x6C);
        r.set_al(mem[bda + 0x70]);
        mem[bda + 0x70] = 0;
        break;
    case 0x01:
        m.put16(bda + 0x6E, r.cx);
        m.put16(bda + 0x6C, r.dx);
        mem[bda + 0x70] = 0;
        break;
    case 0x02:
        r.cx = (uint16_t)(cmos_get(m, 4) << 8 | cmos_get(m, 2));
        r.dx = (uint16_t)(cmos_get(m, 0) << 8 | (cmos_get(m, 0x0B) & 1));
        break;
    case 0x03:
        cmos_set(m, 4, r.cx >> 8);
        cmos_set(m, 2, (uint8_t)r.cx);
        cmos_set(m, 0, r.dx >> 8);
        cmos_set(m, 0x0B, (uint8_t)((cmos_get(m, 0x0B) & ~1) | (r.dx & 1)));
        break;
    case 0x04:
        r.cx = (uint16_t)(cmos_get(m, 0x32) << 8 | cmos_get(m, 9));
        r.dx = (uint16_t)(cmos_get(m, 8) << 8 | cmos_get(m, 7));
        break;
    case 0x05:
        cmos_set(m, 7, 0x01); // no day past the end of the month on the way
        cmos_set(m, 0x32, r.cx >> 8);
        cmos_set(m, 9, (uint8_t)r.cx);
        cmos_set(m, 8, r.dx >> 8);
        cmos_set(m, 7, (uint8_t)r.dx);
        break;
    default:
        m.unserved(0x1A, r.ah());
        r.set(Regs::carry, true);
        break;
    }
}

// The ticks since midnight on the CMOS clock, as the BIOS counts them at boot.
uint32_t ticks_of_day(Machine &m) {
    auto bin = [&m](uint8_t reg) {
        const uint8_t v = cmos_get(m, reg);
        return (v >> 4) * 10 + (v & 15);
    };
    const int64_t seconds = bin(4) * 3600 + bin(2) * 60 + bin(0);
    return (uint32_t)(seconds * I8254::hz / 65536);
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
        bool flags = n == 0x15 || n == 0x16 || n == 0x21 || n == 0x2F || n == 0x1A;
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
    mem[0xFFFFE] = 0xFC;                          // the model byte: an AT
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
    mem[bda + 0x66] = 0x30;
    mem[bda + 0x84] = 24;   // rows - 1
    mem[bda + 0x85] = 16;   // character height
    mem[bda + 0x87] = 0x60; // 256 KiB, the VGA active
    mem[bda + 0x88] = 0x09; // the switches of a colour monitor
    mem[bda + 0x89] = 0x11; // 400 lines, the default palette loading
    mem[bda + 0x8A] = 0x0B; // the display combination's entry
    m.cmos.set_memory(m.dos.memory_top / 64, (Machine::memory_size - 0x100000) / 1024);
    const uint32_t ticks = ticks_of_day(m);
    std::memcpy(mem + bda + 0x6C, &ticks, 4);
}

bool bios_push_key(Machine &m, uint16_t key) {
    uint16_t head = m.get16(bda + 0x1A), tail = m.get16(bda + 0x1C);
    uint16_t next = (uint16_t)(tail + 2 == 0x3E ? 0x1E : tail + 2);
    if (next == head) return false;
    m.put16(bda + tail, key);
    m.put16(bda + 0x1C, next);
    return true;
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
    case 0x15: return system_service(m, r);
    case 0x16: return keyboard_service(m, r);
    case 0x1A: time_service(m, r); break;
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
