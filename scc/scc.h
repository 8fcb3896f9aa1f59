// The SCC channel: programming and closing, the RTS switch and the polled
// transmitter. The chip access they share with the receive interrupt is in
// scc/chip.h, the handler in scc/rx.h.
#pragma once

#include "scc/chip.h"

// What only the programming sequence needs of the command line.
struct LineSettings {
    uint16_t base_given; // the base address as typed
    uint16_t tc;         // baud-rate generator time constant
    uint8_t wr3;
    uint8_t wr4;
};

// Holds the receive interrupt off while the main path uses what the handler
// shares with it: the console and the register pointer. Only the IRQ is
// masked at its 8259, so a character arriving meanwhile is taken on release,
// and DOS (which enables interrupts inside its calls) cannot let it in early.
void hold(void);
void release(void);

// init(1) opens the line: arguments, programming with the board check, the
// receive interrupt attached. init(0) closes it again.
int init(int open);
void rts(void);
void tx(void);
