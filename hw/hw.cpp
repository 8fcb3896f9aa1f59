/*
 * Starts the speaker, waits, then silences it before returning.
 */
#include "hw/hw.h"

void beep(unsigned ms) {
    sound(800);
    delay(ms);
    nosound();
}
