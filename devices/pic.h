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
    void write(uint16_t port, uint8_t value);

    // The level of an IRQ input (0-15, 2 being the cascade). Edge mode
    // latches a request on a rising edge; the request is withdrawn if the
    // line falls before it has been acknowledged.
    void set_line(int irq, bool level);

    // The INTR output to the CPU: an unmasked request above everything in service.
    bool intr() const { return intr_; }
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
        // The level the chip would interrupt with, or -1. Asked after every
        // port access of a handler: as the BIOS leaves the chips (IR 0
        // highest, fully nested) it is the lowest requested level, unless one
        // as high or higher is in service.
        int pending() const {
            const uint8_t requested = irr & (uint8_t)~imr;
            if (!requested) return -1;
            if (lowest != 7 || special_mask || sfnm) return pending_in_order();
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
    void update();
    void line(Chip &c, int input, bool level);
    void command(Chip &c, uint8_t value);
    void init_word(Chip &c, uint8_t value);

    Chip m_, s_;
    bool intr_ = false;
};

} // namespace emu
