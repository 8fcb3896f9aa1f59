// What the DOS platform's parts share: the entries in crt0.S and the vectors
// the program holds for its whole life.
#pragma once

#include "platform/pc.h"

extern "C" {
void isr_entry(void);
void break_entry(void);
void critical_entry(void);
void tick_entry(void);
[[gnu::regparm(0)]] int dos_exec(const char *path, void *block); // 0, or the DOS error
extern void (*isr_handler)(void);
extern volatile uint8_t bell_ticks; // timer ticks until the bell's tone stops
extern vect_t old_tick;             // the INT 1Ch hook chained to
}

// Takes over Ctrl-Break, Ctrl-C, critical errors and the timer tick at
// start-up; gives them back at exit. The tests' own helper programs link an
// empty pair instead, so that they see the vectors as the system has them.
void take_vectors(void);
void give_back_vectors(void);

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
