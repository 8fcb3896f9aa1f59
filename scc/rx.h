// The receive interrupt: the board's IRQ handler and its attachment to the
// interrupt vector and the 8259.
#pragma once

void rxonly(void);
void attach(void); // the end of opening the line
void detach(void); // the middle of closing it
