#include "app/app.h"
#include "console/screen.h"
#include "hw/hw.h"
#include "scc/rx.h"
#include "services/services.h"

uint8_t *buffer;
uint8_t wp, rp;

// Offers a key's byte to the transmit queue; a full queue beeps and drops it.
static void offer(uint8_t c) {
    if ((uint8_t)(wp - rp) == BUFF_LEN) {
        beep(20);
        return;
    }
    buffer[wp++] = c;
}

// Second byte of an extended key -> command; a null command ends the loop.
struct Command {
    uint8_t scan;
    void (*run)(void);
};
static const Command commands[] = {
    {0x14, rts},    // Alt-T
    {0x20, shell},  // Alt-D
    {0x26, setlog}, // Alt-L
    {0x2D, 0},      // Alt-X
};

int main(void) {
    init(1);

    buffer = (uint8_t *)malloc(256);
    if (!buffer || !log_start()) {
        init(0);
        printf("\nNot enough memory!");
        exit(1);
    }
    for (int i = 0; i < 256; ++i)
        buffer[i] = 0;

    hold();
    printf("BASEADDR= %X", BASEADDR);
    release();
    delay(500);
    hold();
    draw_frame();
    release();

    int running = 1;
    while (running) {
        if (kbhit()) {
            uint8_t c = (uint8_t)getch();
            if (c == 0) {
                uint8_t code = (uint8_t)getch();
                for (unsigned i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
                    if (commands[i].scan != code) continue;
                    if (commands[i].run)
                        commands[i].run();
                    else
                        running = 0;
                }
            }
            offer(c); // an extended key, command keys included, queues its 0 byte
        }
        if (wp != rp) tx();
        log_drain();
        rx_resume();
    }

    init(0);
    log_drain();
    free(buffer);
    window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    clrscr();
    return 0;
}
