#include "console/screen.h"
#include "hw/hw.h"
#include "scc/chip.h"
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
// interrupt output active while any character waits, so a character left
// behind at the end of interrupt would keep the line high, give no new edge,
// and stop reception for good. The handler takes what waits, but no more
// than the FIFO holds and one that completes meanwhile: at a rate the PC
// cannot follow, draining until the line is quiet would never end and the
// timer and keyboard would starve. When one still waits then, MIE is off
// across the end of interrupt, so the line falls, and on again, so it rises
// and the 8259 latches a new request, taken after the higher IRQs.
//
// The CPU takes that request straight after the IRET, before one instruction
// of the interrupted code: at such a rate the main path would still never
// run, and Alt-X could not end the flood. So the edge is raised again at once
// only if the keyboard loop has had a pass since the last time; else MIE
// stays off and the loop's next pass sets it (rx_resume), losing nothing the
// chip had not lost to overruns already.
//
// After each character RR3 tells whether another waits, so the usual
// interrupt, one character, ends without a second status read. The cursor is
// placed on screen once, at the end.
enum { RX_BURST = 4 };
static volatile uint8_t loop_ran = 1; // a keyboard loop pass since the last re-raise
static volatile uint8_t mie_owed;     // MIE left off for the loop to set

void rx_resume(void) {
    loop_ran = 1;
    if (!mie_owed) return;
    hold();
    mie_owed = 0;
    scc_write(9, 0x08); // the line rises: the request is taken on release
    release();
}

void rxonly(void) {
    uint16_t st = stat8530(); // status before data: RR1 describes this character
    cursor_defer();
    window(RX_LEFT, RX_TOP, RX_RIGHT, RX_BOTTOM);
    gotoxy(rx_x, rx_y);
    chip_out(RR3, 3);
    int again = 0;
    if (chip_in(RR3) & ip) {
        for (int n = 1;; ++n) {
            if (st & ST_RX_AVAIL) {
                // Below 8 bits the chip keeps the line's next bits above the
                // character (the parity bit, then stop bits): only its own show.
                uint8_t c = (uint8_t)(chip_in((uint16_t)(BASEADDR + 1)) & rx_mask);
                textcolor(LIGHTRED);
                pane_char(c);
                textcolor(LIGHTGRAY);
                if (p == 1) log_char(c);
                rx_x = (int8_t)wherex();
                rx_y = (int8_t)wherey();
            }
            // Shown first, then cleared: a character with an error is kept.
            if (st & ST_ERRORS) chip_out(BASEADDR, 0x30);
            chip_out(RR3, 3);
            if (!(chip_in(RR3) & ip)) break;
            if (n == RX_BURST) {
                again = 1;
                break;
            }
            st = stat8530();
        }
    }
    cursor_place();
    if (again) scc_write(9, 0x00); // MIE off: the line falls
    outportb(PIC1_CMD, EOI);
    outportb(PIC2_CMD, EOI);
    if (again) {
        if (loop_ran) {
            loop_ran = 0;
            scc_write(9, 0x08); // and rises again
        } else {
            mie_owed = 1;
        }
    }
}
