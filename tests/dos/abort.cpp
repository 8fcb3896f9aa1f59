// ABORT: the platform as TOLVARN.COM has it (its vectors, its terminate
// address), then what an abnormal end leaves: an IRQ vector set and its
// 8259 bit cleared, and the program ended by DOS itself (function 4Ch
// straight from here, as DOS ends it after a critical error's Abort), past
// everything the program's own exit gives back. The terminate stub must put
// it all back.
#include "platform/pc.h"

static void nothing(void) {}

int main(void) {
    setvect(0x0D, isr(nothing));
    outportb(0x21, inportb(0x21) & 0xDF); // IRQ 5 on
    asm volatile("int $0x21" : : "a"(0x4C02) : "memory");
    return 0;
}
