#include "console/screen.h"
#include "hw/hw.h"
#include "scc/scc.h"
#include "services/services.h"

uint8_t p;
FILE *log;

// Characters received while the capture is on, on their way to the file.
// One 64 KiB block outside the program's segment, indexed by 16-bit counters
// that wrap by themselves: more than a minute of 9600 bit/s, so a capture
// survives a long stay in the DOS shell, where nothing drains it.
static uint16_t ring_seg;
static volatile uint16_t ring_in, ring_out;

int log_start(void) {
    return allocmem(0x1000, &ring_seg) == -1;
}

void log_char(uint8_t c) {
    if ((uint16_t)(ring_in + 1) == ring_out) return; // full: the file cannot keep up
    pokeb(ring_seg, ring_in, c);
    ring_in = (uint16_t)(ring_in + 1);
}

// Main path only. A record is the character, and an LF after a CR; the text
// stream turns every LF into CR LF. Write errors are ignored.
void log_drain(void) {
    while (ring_out != ring_in) {
        uint8_t c = peekb(ring_seg, ring_out);
        ring_out = (uint16_t)(ring_out + 1);
        if (!log) continue;
        fputc(c, log);
        if (c == 13) fputc(10, log);
    }
}

static const char log_name[] = "LOGFILE.TXT";

enum { WARN_COL = 30, WARN_ROW = 8, WARN_END = WARN_COL + 31 };

// The warning covers row 8 from column 30 for its 32 characters; the area
// under it is put back after the tone. The receive interrupt is let in
// during the wait, so the line is not starved for 400 ms.
static void open_failed(void) {
    hold();
    window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    gettext(WARN_COL, WARN_ROW, WARN_END, WARN_ROW, shell_buffer);
    gotoxy(WARN_COL, WARN_ROW);
    sound(800);
    printf("Can't open the file: %s\n", log_name);
    release();
    delay(400);
    nosound();
    hold();
    puttext(WARN_COL, WARN_ROW, WARN_END, WARN_ROW, shell_buffer);
    release();
}

void setlog(void) {
    if (p == 0) {
        log = fopen(log_name, "wt");
        if (log) {
            p = 1;
            hold();
            draw_log_label(1);
            release();
        } else {
            open_failed();
        }
        return;
    }
    p = 0;
    log_drain(); // what arrived before the switch belongs to this capture
    fclose(log);
    log = 0;
    hold();
    draw_log_label(0);
    release();
}
