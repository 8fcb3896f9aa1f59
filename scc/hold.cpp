/*
 * Masks one IRQ and puts back the saved mask byte; nested pairs would leave it masked.
 */
#include "hw/hw.h"
#include "scc/scc.h"

static uint8_t held_mask;

void hold(void) {
    uint16_t port = pic_mask_port(irq_vect);
    held_mask = inportb(port);
    outportb(port, (uint8_t)(held_mask | ~irq_mask));
}

void release(void) {
    outportb(pic_mask_port(irq_vect), held_mask);
}
