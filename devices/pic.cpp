#include "devices/pic.h"

namespace emu {

// Levels in priority order start above the lowest. An ISR bit blocks its
// own level and all below, except in special mask mode, where only
// unmasked requests not themselves in service count; in special fully
// nested mode the cascade input gets through its own ISR bit, so that a
// slave's higher request can nest.
int Pic::Chip::pending_in_order() const {
    if (init) return -1;
    for (int i = 1; i <= 8; ++i) {
        int level = (lowest + i) & 7;
        uint8_t bit = (uint8_t)(1u << level);
        bool requested = (irr & bit) && !(imr & bit);
        if (isr & bit) {
            if (special_mask) continue;
            if (sfnm && cascade(level) && requested) return level;
            return -1;
        }
        if (requested) return level;
    }
    return -1;
}

int Pic::Chip::highest_in_service() const {
    if (!isr) return -1;
    if (lowest == 7) return __builtin_ctz(isr); // IR 0 highest
    for (int i = 1; i <= 8; ++i) {
        int level = (lowest + i) & 7;
        if (isr >> level & 1) return level;
    }
    return -1;
}

void Pic::Chip::take(int level) {
    uint8_t bit = (uint8_t)(1u << level);
    irr = (uint8_t)(irr & ~bit);
    if (level_mode) irr |= lines & bit; // a level still high requests on
    if (aeoi) {
        if (rotate_aeoi) {
            lowest = level;
            set_order();
        }
    } else {
        isr |= bit;
    }
}

void Pic::Chip::end(int level, bool rotate) {
    if (level < 0) return;
    isr = (uint8_t)(isr & ~(1u << level));
    if (rotate) {
        lowest = level;
        set_order();
    }
}

void Pic::reset() {
    m_ = Chip{};
    s_ = Chip{};
    m_.master = true;
    static constexpr uint8_t master_icws[] = {0x08, 0x04, 0x01}, slave_icws[] = {0x70, 0x02, 0x01};
    write(0x20, 0x11);
    for (uint8_t v : master_icws)
        write(0x21, v);
    write(0xA0, 0x11);
    for (uint8_t v : slave_icws)
        write(0xA1, v);
    write(0x21, boot_mask_master);
    write(0xA1, boot_mask_slave);
}

uint8_t Pic::read(uint16_t port) {
    Chip &c = port >= 0xA0 ? s_ : m_;
    if (port & 1) return c.imr;
    if (!c.poll) return c.read_isr ? c.isr : c.irr;
    // The poll word: bit 7 an interrupt, bits 2-0 its level.
    c.poll = false;
    int level = c.pending();
    if (level < 0) return 0;
    c.take(level);
    update();
    return (uint8_t)(0x80 | level);
}

void Pic::init_word(Chip &c, uint8_t value) {
    switch (c.init) {
    case 2:
        c.base = value & 0xF8;
        c.init = !c.single ? 3 : c.need_icw4 ? 4 : 0;
        break;
    case 3:
        c.icw3 = value;
        c.init = c.need_icw4 ? 4 : 0;
        break;
    default:
        c.aeoi = value & 0x02;
        c.sfnm = value & 0x10;
        c.init = 0;
        break;
    }
    c.set_order();
}

void Pic::command(Chip &c, uint16_t port, uint8_t value) {
    if (port & 1) {
        init_word(c, value);
        return;
    }
    if (value & 0x10) {
        // ICW1: the edge sense is reset, the mask cleared, IR7 lowest,
        // special mask off and the IRR selected for reading.
        c.level_mode = value & 0x08;
        c.single = value & 0x02;
        c.need_icw4 = value & 0x01;
        if (!c.need_icw4) c.aeoi = c.sfnm = false;
        c.irr = c.level_mode ? c.lines : 0;
        c.imr = 0;
        c.lowest = 7;
        c.special_mask = c.read_isr = c.poll = false;
        c.init = 2;
        c.set_order();
        return;
    }
    if (value & 0x08) {
        // OCW3; no end of interrupt.
        if ((value & 0x60) == 0x60) c.special_mask = true;
        if ((value & 0x60) == 0x40) c.special_mask = false;
        if ((value & 0x03) == 0x02) c.read_isr = false;
        if ((value & 0x03) == 0x03) c.read_isr = true;
        c.poll = value & 0x04;
        c.set_order();
        return;
    }
    // OCW2: R SL EOI in bits 7-5, the level in bits 2-0.
    int level = value & 7;
    switch (value >> 5) {
    case 1: c.end(c.highest_in_service(), false); break; // non-specific EOI
    case 3: c.end(level, false); break;                  // specific EOI
    case 5: c.end(c.highest_in_service(), true); break;  // rotate on non-specific EOI
    case 7: c.end(level, true); break;                   // rotate on specific EOI
    case 6:                                              // set priority
        c.lowest = level;
        c.set_order();
        break;
    case 4: c.rotate_aeoi = true; break;
    case 0: c.rotate_aeoi = false; break;
    default: break; // 2: no operation
    }
}

uint8_t Pic::acknowledge() {
    int i = m_.pending();
    if (i < 0) return (uint8_t)(m_.base + 7); // spurious: the request went away
    m_.take(i);
    uint8_t vector = (uint8_t)(m_.base + i);
    if (!m_.cascade(i)) {
        set_intr(m_.pending() >= 0); // the slave's output is as it was
        return vector;
    }
    {
        // The slave whose identity matches the input puts its vector on the bus.
        int j = s_.pending();
        if ((s_.icw3 & 7) != i)
            vector = 0xFF; // nobody answers: a floating bus
        else if (j < 0)
            vector = (uint8_t)(s_.base + 7);
        else {
            s_.take(j);
            vector = (uint8_t)(s_.base + j);
        }
    }
    update();
    return vector;
}

} // namespace emu
