// Work for DOS to do while a child runs (background() in platform/pc.h):
// INT 28h and the timer tick are hooked for the time of the EXEC only.
#pragma once

#include "platform/pc.h"

extern "C" {
void idle_entry(void);  // INT 28h
void timer_entry(void); // INT 08h
extern vect_t bg_old_idle, bg_old_timer;
extern uint32_t bg_indos; // far address of the InDOS flag
void bg_run(void);        // called by the entries on a stack of their own
}

// Around the EXEC: hooks the two vectors when there is work, and unhooks.
void bg_begin(void);
void bg_end(void);
