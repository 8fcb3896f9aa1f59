#include "scc/scc.h"

#include "app/app.h"
#include "console/screen.h"
#include "hw/hw.h"
#include "scc/rx.h"

// Asynchronous mode from the chip's own baud-rate generator. Step 1 resets
// both channels of the chip, whichever one is ours.
static void program(const LineSettings *ls) {
    scc_write(9, 0xC0); // force hardware reset
    scc_write(1, 0x10); // receive interrupt on every character or special condition
    scc_write(2, 0x00); // interrupt vector 0
    scc_write(3, ls->wr3);
    scc_write(4, ls->wr4);
    scc_write(5, wr5);   // DTR and RTS off
    scc_write(9, 0x08);  // master interrupt enable
    scc_write(10, 0x00); // NRZ
    scc_write(11, 0x50); // receive and transmit clocks from the generator
    scc_write(12, (uint8_t)ls->tc);
    scc_write(13, (uint8_t)(ls->tc >> 8));
    // The time constant reads back only if a chip is there to hold it.
    if (scc_read(12) != (uint8_t)ls->tc || scc_read(13) != (uint8_t)(ls->tc >> 8)) {
        printf("\nSCC board not found at address %X!", ls->base_given);
        exit(1);
    }
    scc_write(14, 0x03); // generator on, from PCLK
    scc_write(15, 0x00); // no external/status interrupts
}

int init(int open) {
    if (open) {
        LineSettings ls;
        read_args(&ls);
        program(&ls);
        attach();
        return 1;
    }
    hold();
    scc_write(1, 0x00); // no more interrupts from the channel
    scc_write(5, (uint8_t)(wr5 | WR5_DTR));
    release();
    detach();
    wr5 &= (uint8_t)~WR5_RTS;
    // The IRQ is masked again now, so nothing can move the pointer.
    scc_write(5, wr5);
    return 0;
}

void rts(void) {
    wr5 ^= WR5_RTS;
    hold();
    scc_write(5, wr5);
    draw_rts(wr5 & WR5_RTS);
    release();
}
