// The PC's two 8259A interrupt controllers: master at 0x20/0x21 (IRQ 0-7),
// slave at 0xA0/0xA1 (IRQ 8-15) on the master's input 2. The whole command
// set: ICW1-ICW4, every OCW2 (the EOIs, rotation, set priority), OCW3
// (IRR/ISR read, poll, special mask mode), edge or level triggering,
// automatic EOI, special fully nested mode. Boots as the BIOS programs them.
#pragma once

#include <cstdint>

namespace emu {

class Pic {
  public:
    // What the BIOS leaves: timer, keyboard, cascade and floppy open on the
    // master; clock, coprocessor and hard disk on the slave.
    static constexpr uint8_t boot_mask_master = 0xB8, boot_mask_slave = 0x9E;

    // Both chips initialised as the BIOS does (0x11, vectors 0x08 and 0x70,
    // cascade 0x04 / 0x02, 0x01) and the boot masks set.
    void reset();
    // Port 0x20/0xA0 reads the IRR or the ISR as OCW3 chose, or the poll
    // word after a poll command (which acknowledges like the CPU does).
    uint8_t read(uint16_t port);
    // A handler's usual writes, the mask and the non-specific EOI in the
    // BIOS's fixed order, are done here; the rest of the command set below.
    void write(uint16_t port, uint8_t value) {
        Chip &c = port >= 0xA0 ? s_ : m_;
        if ((port & 1) && !c.init)
            c.imr = value;
        else if (value == 0x20 && !(port & 1) && c.fixed) {
            // An EOI with nothing in service (a slave's, sent on every IRQ
            // by a handler that cannot tell) changes nothing.
            if (!c.isr) return;
            c.isr = (uint8_t)(c.isr & (c.isr - 1)); // IR 0 highest: the lowest bit in service
        } else
            command(c, port, value);
        // The master's write leaves the slave's output as it was.
        if (&c == &m_)
            set_intr(m_.pending() >= 0);
        else
            update();
    }

    // The level of an IRQ input (0-15, 2 being the cascade). Edge mode
    // latches a request on a rising edge; the request is withdrawn if the
    // line falls before it has been acknowledged.
    void set_line(int irq, bool level) {
        if (irq >= 8) {
            line(s_, irq - 8, level);
            update();
        } else {
            line(m_, irq, level);
            set_intr(m_.pending() >= 0); // the slave's output is as it was
        }
    }

    // The INTR output to the CPU: an unmasked request above everything in service.
    bool intr() const { return intr_; }
    // A CPU that looks at INTR only when told: while INTR is active, each
    // change leaves INT64_MIN here, the time it is next to look by.
    void watch(int64_t *look_by) { look_by_ = look_by; }
    // The CPU's acknowledge: marks the request in service, returns its vector.
    // A request that has gone meanwhile gives IR7's vector, nothing in service.
    uint8_t acknowledge();

    uint8_t mask(bool slave) const { return (slave ? s_ : m_).imr; }
    uint8_t in_service(bool slave) const { return (slave ? s_ : m_).isr; }
    uint8_t requests(bool slave) const { return (slave ? s_ : m_).irr; }

  private:
    struct Chip {
        uint8_t irr = 0, isr = 0, imr = 0xFF, lines = 0, base = 0, icw3 = 0;
        int init = 0;   // the ICW expected next (2, 3, 4), 0 when initialised
        int lowest = 7; // the level of lowest priority
        bool single = false, need_icw4 = false, level_mode = false;
        bool aeoi = false, rotate_aeoi = false, sfnm = false;
        bool special_mask = false, read_isr = false, poll = false;
        bool master = false;
        // Initialised, IR 7 lowest, no special mask, fully nested: the order
        // the BIOS leaves, where IR 0 ranks highest. Kept by set_order().
        bool fixed = false;
        void set_order() { fixed = !init && lowest == 7 && !special_mask && !sfnm; }
        // The level the chip would interrupt with, or -1. Asked after every
        // port access of a handler: in the fixed order it is the lowest
        // requested level, unless one as high or higher is in service.
        int pending() const {
            const uint8_t requested = irr & (uint8_t)~imr;
            if (!requested) return -1;
            if (!fixed) return pending_in_order();
            int level = __builtin_ctz(requested);
            return !isr || level < __builtin_ctz(isr) ? level : -1;
        }
        int pending_in_order() const;
        int highest_in_service() const;
        bool cascade(int level) const { return master && !single && (icw3 >> level & 1); }
        // Takes the request at `level` in service; the interrupt acknowledge.
        void take(int level);
        void end(int level, bool rotate);
    };
    // The slave's INT output is the master's input 2; the master's is the
    // CPU's INTR. Neither interrupts while being initialised.
    void update() {
        line(m_, 2, s_.pending() >= 0);
        set_intr(m_.pending() >= 0);
    }
    void set_intr(bool on) {
        intr_ = on;
        if (on && look_by_) *look_by_ = INT64_MIN;
    }
    // Edge mode latches a request on a rising edge and withdraws it when the
    // line falls; level mode follows the line.
    static void line(Chip &c, int input, bool level) {
        const uint8_t bit = (uint8_t)(1u << input);
        const bool was = c.lines & bit;
        c.lines = level ? (uint8_t)(c.lines | bit) : (uint8_t)(c.lines & ~bit);
        if (c.level_mode || !level)
            c.irr = level ? (uint8_t)(c.irr | bit) : (uint8_t)(c.irr & ~bit);
        else if (!was)
            c.irr |= bit;
    }
    void command(Chip &c, uint16_t port, uint8_t value);
    void init_word(Chip &c, uint8_t value);

    Chip m_, s_;
    bool intr_ = false;
    int64_t *look_by_ = nullptr;
};

} // namespace emu
