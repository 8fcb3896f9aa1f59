// The chip's ports as the command line sets them, and every access to the
// board: the register pointer's two steps and the status word. Both the main
// path and the receive interrupt build on it.
#pragma once

#include "platform/pc.h"

// Set from the command line.
extern uint16_t BASEADDR; // the channel's control port; data is one above
extern uint16_t RR3;      // channel A control port of the same chip
extern uint8_t ip;        // the channel's receive-interrupt-pending bit in RR3
extern uint8_t irq_vect;
extern uint8_t irq_mask; // 8259 mask byte with only the IRQ's bit clear
extern uint8_t wr5;      // shadow of WR5; DTR (bit 7) is never set here
extern uint8_t rx_mask;  // the received character's own bits: 0xFF >> (8 - size)
extern uint8_t tx_mask;  // 0x1F at five bits, else 0xFF

enum { WR5_RTS = 0x02, WR5_DTR = 0x80 };

// Every access to the board goes through these. The NMOS Z8530 needs 4 PCLK
// (814 ns at 4.9152 MHz) from the end of one access to the start of the
// next, or it may take the wrong register; a fast CPU makes two OUTs a few
// tens of ns apart. So each access is followed by a read of port 80h (the
// POST code port; reading it changes nothing): an ISA bus cycle, about 1 us
// on any PC whatever the CPU, where a loop of instructions would shrink with
// the CPU's speed.
uint8_t chip_in(uint16_t port);
void chip_out(uint16_t port, uint8_t value);

// Register access through the control port. The register pointer must be 0
// before a two-step access, and every access leaves it at 0.
void scc_write(uint8_t reg, uint8_t value);
uint8_t scc_read(uint8_t reg);
uint16_t stat8530(void); // RR1 << 8 | RR0

enum {
    ST_RX_AVAIL = 0x0001,
    ST_TX_EMPTY = 0x0004,
    ST_PARITY = 0x1000,
    ST_OVERRUN = 0x2000,
    ST_FRAMING = 0x4000,
    ST_ERRORS = ST_PARITY | ST_OVERRUN | ST_FRAMING
};
