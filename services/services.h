// Terminal services: the receive log and the DOS shell.
#pragma once

#include "platform/pc.h"

extern uint8_t p; // 1 while the receive capture is on
extern FILE *log; // LOGFILE.TXT while p is 1
extern uint8_t shell_buffer[4096];

void setlog(void);
void shell(void);

// The receive handler's side of the log: it must never enter DOS, so it only
// queues the character; the main path writes the queue into the file, and
// DOS does while the shell runs.
void log_char(uint8_t c);
void log_drain(void);
// The queue written out without a word on the screen, for DOS to call while
// the shell runs; a write error is told when the main path drains next.
void log_write_out(void);
// Obtains the queue's memory at start-up; 0 when there is not enough.
int log_start(void);
