// What the DOS platform's parts share: the entries in crt0.S and the vectors
// the program holds for its whole life.
#pragma once

#include "platform/pc.h"

extern "C" {
void isr_entry(void);
void break_entry(void);
void critical_entry(void);
void tick_entry(void);
void terminate_entry(void);
[[gnu::regparm(0)]] int dos_exec(const char *path, void *block); // 0, or the DOS error
extern void (*isr_handler)(void);
extern volatile uint8_t bell_ticks; // timer ticks until the bell's tone stops
extern vect_t old_tick;             // the INT 1Ch hook chained to
extern vect_t old_terminate;        // PSP:0Ah as DOS set it
extern uint16_t start_masks;        // the 8259 masks at start-up, master low
extern uint8_t mode_at_start;       // the video mode switched from, or 0xFF
// Every vector the program sets, as it was before: the terminate stub puts
// them back. Each is the vector's offset in the table, then its offset and
// segment.
struct Taken {
    uint16_t at, offset, segment;
};
enum { TAKEN_MAX = 8 };
extern Taken taken[TAKEN_MAX];
extern uint16_t taken_n;
}

// Takes over Ctrl-Break, Ctrl-C, critical errors and the timer tick at
// start-up; gives them back at exit. The tests' own helper programs link an
// empty pair instead, so that they see the vectors as the system has them.
void take_vectors(void);
void give_back_vectors(void);
// While a child runs, Ctrl-Break and Ctrl-C are its own: lend_break(1) puts
// the original INT 1Bh and 23h back, lend_break(0) takes them again.
void lend_break(int lend);
// The screen the program needs: 80 x 25 colour text. A 40-column (or other
// colour) mode is switched to mode 3 and back at the end; a monochrome
// adapter ends the program with a message before anything else.
void take_screen(void);
void give_back_screen(void);

// A pointer to an offset in our segment, hidden from the optimizer so that
// a PSP address (below 100h) is not taken for a null pointer.
template <typename T> T *at_offset(uint16_t offset) {
    uintptr_t p = offset;
    asm("" : "+r"(p));
    return (T *)p;
}

inline uint16_t our_segment(void) {
    uint16_t s;
    asm("mov %%cs, %0" : "=r"(s));
    return s;
}

inline uint16_t offset_of(const void *p) {
    return (uint16_t)(uintptr_t)p;
}

inline vect_t far_address(void (*entry)(void)) {
    return (vect_t)our_segment() << 16 | offset_of((const void *)entry);
}
