// What the program takes of the machine for its whole life, given back at
// exit: vectors, the terminate address, the screen mode.
#include "platform/dos/dos.h"
#include "platform/runtime.h"

namespace {

struct Takeover {
    uint8_t n;
    void (*entry)(void);
};
// 1Bh: the BIOS's Ctrl-Break; 23h: DOS's Ctrl-C; 24h: DOS's critical error;
// 1Ch: the timer tick, which stops the bell.
const Takeover takeovers[] = {
    {0x1B, break_entry}, {0x23, break_entry}, {0x24, critical_entry}, {0x1C, tick_entry}};
enum { N = sizeof takeovers / sizeof takeovers[0], BREAKS = 2 };
vect_t saved[N];

uint8_t bios_mode(void) {
    uint32_t ax = 0x0F00;
    asm volatile("int $0x10" : "+a"(ax) : : "ebx", "memory");
    return (uint8_t)(ax & 0x7F); // bit 7: the screen was not cleared
}

void set_bios_mode(uint8_t mode) {
    uint32_t ax = mode;
    asm volatile("int $0x10" : "+a"(ax) : : "memory");
}

} // namespace

void take_vectors(void) {
    start_masks = (uint16_t)(inportb(0x21) | inportb(0xA1) << 8);
    old_tick = getvect(0x1C);
    for (unsigned i = 0; i < N; ++i) {
        saved[i] = getvect(takeovers[i].n);
        setvect(takeovers[i].n, far_address(takeovers[i].entry));
    }
    // Last: from here on, however the program ends, the stub cleans up.
    uint16_t *terminate = at_offset<uint16_t>(0x0A);
    old_terminate = (vect_t)terminate[1] << 16 | terminate[0];
    vect_t stub = far_address(terminate_entry);
    terminate[0] = (uint16_t)stub;
    terminate[1] = (uint16_t)(stub >> 16);
}

void give_back_vectors(void) {
    for (unsigned i = 0; i < N; ++i)
        setvect(takeovers[i].n, saved[i]);
}

void lend_break(int lend) {
    for (unsigned i = 0; i < BREAKS; ++i)
        setvect(takeovers[i].n, lend ? saved[i] : far_address(takeovers[i].entry));
}

uint8_t mode_at_start = 0xFF;

void take_screen(void) {
    uint8_t mode = bios_mode();
    if (mode == 7 || mode == 0x0F) {
        static const char text[] = "TOLVARN needs a colour text screen.\r\n";
        rt::write(1, text, sizeof text - 1);
        asm volatile("int $0x21" : : "a"(0x4C01) : "memory");
    }
    if (mode != 2 && mode != 3) {
        mode_at_start = mode;
        set_bios_mode(3);
    }
}

void give_back_screen(void) {
    if (mode_at_start != 0xFF) set_bios_mode(mode_at_start);
}
