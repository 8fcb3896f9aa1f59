#include "app/app.h"
#include "console/screen.h"
#include "scc/scc.h"

// Polled: the channel raises no transmit interrupts, so the keyboard loop
// calls this whenever the queue holds something, and it sends at most one
// character, none while the chip's transmit buffer is still full.
void tx(void) {
    if (!(chip_in(BASEADDR) & ST_TX_EMPTY)) return;
    uint8_t c = buffer[rp++];
    hold();
    // The echo moves the cursor three times; it is placed once, before the
    // character goes out, as it would have ended.
    cursor_defer();
    window(TX_LEFT, TX_TOP, TX_RIGHT, TX_BOTTOM);
    gotoxy(tx_x, tx_y);
    pane_char(c);
    tx_x = (int16_t)wherex();
    tx_y = (int16_t)wherey();
    cursor_place();
    release();
    // At "5 or fewer" the chip reads the count of bits from the byte's top
    // bits: with bits 7-5 clear exactly five go out.
    chip_out((uint16_t)(BASEADDR + 1), (uint8_t)(c & tx_mask));
}
