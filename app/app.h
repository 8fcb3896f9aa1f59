// Terminal control: the entry, the keyboard loop with its transmit queue and
// command table, and the command-line reader.
#pragma once

#include "platform/pc.h"
#include "scc/scc.h"

enum { BUFF_LEN = 255 }; // most characters that may wait in the queue

// The transmit queue: 256 cells, so that the 8-bit indices can never leave it.
extern uint8_t *buffer;
extern uint8_t wp, rp;

// Reads and checks the seven arguments, prints the summary, and fills the
// channel globals and `ls`. Ends the program on a wrong argument.
void read_args(LineSettings *ls);
