#include "console/screen.h"
#include "hw/hw.h"
#include "scc/rx.h"
#include "scc/scc.h"
#include "services/services.h"

static vect_t oldvect;

void attach(void) {
    disable();
    oldvect = getvect(irq_vect);
    setvect(irq_vect, isr(rxonly));
    uint16_t port = pic_mask_port(irq_vect);
    outportb(port, inportb(port) & irq_mask);
    enable();
}

void detach(void) {
    disable();
    setvect(irq_vect, oldvect);
    uint16_t port = pic_mask_port(irq_vect);
    outportb(port, inportb(port) | (uint8_t)~irq_mask);
    enable();
}

// The board's interrupt. The 8259s are edge-triggered and the chip holds its
// interrupt output active while any character waits, so the handler takes
// every waiting character before the end of interrupt: one left behind would
// keep the line high, the 8259 would see no new edge, and reception would
// stop for good. After each character RR3 tells whether another waits, so
// the usual interrupt, one character, ends without a second status read.
void rxonly(void) {
    for (;;) {
        uint16_t st = stat8530(); // status before data: RR1 describes this character
        window(RX_LEFT, RX_TOP, RX_RIGHT, RX_BOTTOM);
        gotoxy(rx_x, rx_y);
        outportb(RR3, 3);
        if (!(inportb(RR3) & ip)) break; // not (or no longer) ours
        if (st & ST_RX_AVAIL) {
            uint8_t c = inportb((uint16_t)(BASEADDR + 1));
            textcolor(LIGHTRED);
            pane_char(c);
            textcolor(LIGHTGRAY);
            if (p == 1) log_char(c);
            rx_x = (int8_t)wherex();
            rx_y = (int8_t)wherey();
        }
        // Shown first, then cleared: a character with an error is kept.
        if (st & ST_ERRORS) outportb(BASEADDR, 0x30);
        outportb(RR3, 3);
        if (!(inportb(RR3) & ip)) break;
    }
    outportb(PIC1_CMD, EOI);
    outportb(PIC2_CMD, EOI);
}
