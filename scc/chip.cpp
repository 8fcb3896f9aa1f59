/*
 * Reaches the 8530's registers through the one port BASEADDR: the register number goes out first,
 * then the value moves, so no other access to that port may fall between. A dummy read after each
 * access spaces them out.
 */
#include "scc/chip.h"

uint16_t BASEADDR;
uint16_t RR3;
uint8_t ip;
uint8_t irq_vect;
uint8_t irq_mask;
uint8_t wr5 = 0x08; // transmitter enable
uint8_t rx_mask = 0xFF;
uint8_t tx_mask = 0xFF;

enum { BUS_PAUSE_PORT = 0x80 };

uint8_t chip_in(uint16_t port) {
    uint8_t v = inportb(port);
    (void)inportb(BUS_PAUSE_PORT);
    return v;
}

void chip_out(uint16_t port, uint8_t value) {
    outportb(port, value);
    (void)inportb(BUS_PAUSE_PORT);
}

void scc_write(uint8_t reg, uint8_t value) {
    chip_out(BASEADDR, reg);
    chip_out(BASEADDR, value);
}

uint8_t scc_read(uint8_t reg) {
    chip_out(BASEADDR, reg);
    return chip_in(BASEADDR);
}

// RR0 needs no register number, as the chip's pointer falls back to 0 after each access. RR1 0x01
// and RR0 0x2C give 0x012C.
uint16_t stat8530(void) {
    uint8_t rr0 = chip_in(BASEADDR);
    uint8_t rr1 = scc_read(1);
    return (uint16_t)(rr1 << 8 | rr0);
}
