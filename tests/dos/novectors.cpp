// The tests' helper programs take over no vectors, so that what they read
// back is the system's own table.
#include "platform/dos/dos.h"

void take_vectors(void) {}
void give_back_vectors(void) {}
void lend_break(int) {}
uint8_t mode_at_start = 0xFF;
void take_screen(void) {}
void give_back_screen(void) {}
