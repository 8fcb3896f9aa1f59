// The receive interrupt: the board's IRQ handler and its attachment to the
// interrupt vector and the 8259.
#pragma once

void rxonly(void);
void attach(void); // the end of opening the line
void detach(void); // the middle of closing it
// The keyboard loop's every pass: gives the line back its edge when the
// handler left that to the loop (a flood faster than the PC).
void rx_resume(void);
