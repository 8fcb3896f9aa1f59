// The PC's two 8259 interrupt controllers, as the BIOS programs them:
// master at 0x20/0x21 (IRQ 0-7, vectors 0x08-0x0F), slave at 0xA0/0xA1
// (IRQ 8-15, vectors 0x70-0x77) cascaded on master input 2. Edge-triggered,
// fully nested, non-specific end of interrupt.
#pragma once

#include <cstdint>

namespace emu {

class Pic {
  public:
    // What the BIOS leaves: timer, keyboard, cascade and floppy open on the
    // master; clock, coprocessor and hard disk on the slave.
    static constexpr uint8_t boot_mask_master = 0xB8, boot_mask_slave = 0x9E;

    void reset();
    uint8_t read(uint16_t port) const;
    void write(uint16_t port, uint8_t value);

    // The level of an IRQ input (0-15, 2 being the cascade). A rising edge
    // latches a request; the request is withdrawn if the line falls before
    // it has been acknowledged.
    void set_line(int irq, bool level);

    // The INTR output to the CPU: an unmasked request above everything in service.
    bool intr() const { return intr_; }
    // The CPU's acknowledge: marks the request in service, returns its vector.
    uint8_t acknowledge();

    uint8_t mask(bool slave) const { return (slave ? s_ : m_).imr; }
    uint8_t in_service(bool slave) const { return (slave ? s_ : m_).isr; }
    uint8_t requests(bool slave) const { return (slave ? s_ : m_).irr; }

  private:
    struct Chip {
        uint8_t irr = 0, isr = 0, imr = 0xFF, lines = 0, base = 0;
        // Highest-priority unmasked request above the highest in service, or -1.
        int pending() const;
    };
    void update();
    void line(Chip &c, int input, bool level);

    Chip m_, s_;
    bool intr_ = false;
};

} // namespace emu
