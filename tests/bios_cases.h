// The AT BIOS's handlers of the hardware interrupts nothing has taken over,
// as both emulated PCs must give them: IRQ 9 ends at the slave and goes on
// as INT 0Ah, where a handler written for the PC's IRQ 2 ends it at the
// master; any other IRQ nothing has taken is masked and ended.
#pragma once

#include <cstdint>

struct BiosDefaultCase {
    const char *name;
    int irq;
    bool hook_0a; // a program's handler on INT 0Ah
    int handled;
    uint8_t master_mask, slave_mask; // after, from all unmasked
};

inline constexpr BiosDefaultCase bios_default_cases[] = {
    {"IRQ 9 reaches a program's IRQ 2 handler", 9, true, 1, 0x00, 0x00},
    {"IRQ 9 with INT 0Ah the BIOS's own", 9, false, 0, 0x00, 0x00},
    {"IRQ 10 unused", 10, true, 0, 0x00, 0x04},
    {"IRQ 5 unused", 5, true, 0, 0x20, 0x00},
    {"IRQ 7 unused", 7, false, 0, 0x80, 0x00},
};
