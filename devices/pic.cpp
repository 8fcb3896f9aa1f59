#include "devices/pic.h"

namespace emu {

int Pic::Chip::pending() const {
    unsigned req = irr & (uint8_t)~imr;
    if (!req) return -1;
    int first = __builtin_ctz(req); // IRQ 0 ranks highest
    // Fully nested: nothing at or below the highest in service.
    if (isr && __builtin_ctz(isr) <= first) return -1;
    return first;
}

void Pic::reset() {
    m_ = Chip{};
    s_ = Chip{};
    m_.base = 0x08;
    s_.base = 0x70;
    m_.imr = boot_mask_master;
    s_.imr = boot_mask_slave;
    intr_ = false;
}

uint8_t Pic::read(uint16_t port) const {
    const Chip &c = port >= 0xA0 ? s_ : m_;
    return (port & 1) ? c.imr : c.irr; // OCW3 left at "read IRR", as the BIOS leaves it
}

void Pic::write(uint16_t port, uint8_t value) {
    Chip &c = port >= 0xA0 ? s_ : m_;
    if (port & 1) {
        c.imr = value;
    } else if ((value & 0xE0) == 0x20) {        // non-specific EOI: the highest in service
        c.isr = (uint8_t)(c.isr & (c.isr - 1)); // IRQ 0 ranks highest: the lowest bit
    }
    update();
}

void Pic::line(Chip &c, int input, bool level) {
    uint8_t bit = (uint8_t)(1u << input);
    bool was = c.lines & bit;
    if (level && !was) c.irr |= bit;
    if (!level) c.irr = (uint8_t)(c.irr & ~bit);
    c.lines = level ? (uint8_t)(c.lines | bit) : (uint8_t)(c.lines & ~bit);
}

void Pic::set_line(int irq, bool level) {
    if (irq >= 8)
        line(s_, irq - 8, level);
    else
        line(m_, irq, level);
    update();
}

// The slave's INT output is the master's input 2; the master's is the CPU's INTR.
void Pic::update() {
    line(m_, 2, s_.pending() >= 0);
    intr_ = m_.pending() >= 0;
}

uint8_t Pic::acknowledge() {
    int i = m_.pending();
    if (i < 0) return m_.base + 7; // spurious: the request went away
    m_.irr = (uint8_t)(m_.irr & ~(1u << i));
    m_.isr |= (uint8_t)(1u << i);
    uint8_t vector = (uint8_t)(m_.base + i);
    if (i == 2) {
        int j = s_.pending();
        if (j < 0) {
            vector = s_.base + 7;
        } else {
            s_.irr = (uint8_t)(s_.irr & ~(1u << j));
            s_.isr |= (uint8_t)(1u << j);
            vector = (uint8_t)(s_.base + j);
        }
    }
    update();
    return vector;
}

} // namespace emu
