// The PC's interrupt controllers and speaker as the program uses them.
#pragma once

#include "platform/pc.h"

// The two 8259s as the BIOS programs them: IRQ 0-7 on the first (vectors
// 0x08-0x0F), IRQ 8-15 on the second (vectors 0x70-0x77), cascaded on IRQ 2.
enum {
    PIC1_CMD = 0x20,
    PIC1_MASK = 0x21,
    PIC2_CMD = 0xA0,
    PIC2_MASK = 0xA1,
    EOI = 0x20 // non-specific end of interrupt
};

// The mask port of the 8259 that serves interrupt vector `vect`.
static inline uint16_t pic_mask_port(uint8_t vect) {
    return vect < 0x10 ? PIC1_MASK : PIC2_MASK;
}

// The program's one warning tone: 800 Hz for `ms` milliseconds.
void beep(unsigned ms);
