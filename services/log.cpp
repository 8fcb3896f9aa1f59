#include "console/screen.h"
#include "hw/hw.h"
#include "scc/scc.h"
#include "services/services.h"

uint8_t p;
FILE *log;

// Characters received while the capture is on, on their way to the file.
// One 64 KiB block outside the program's segment, indexed by 16-bit counters
// that wrap by themselves: more than a minute of 9600 bit/s, half a second
// at the top rate. The main path drains it, and while the DOS shell runs,
// DOS's idle calls and timer ticks do (see shell).
static uint16_t ring_seg;
static volatile uint16_t ring_in, ring_out;

// Set by the receive handler when the ring had no room: the capture ends
// there, so that the file holds what came before it and no later part.
static volatile uint8_t overflowed;

int log_start(void) {
    return allocmem(0x1000, &ring_seg) == -1;
}

void log_char(uint8_t c) {
    if (overflowed) return;
    if ((uint16_t)(ring_in + 1) == ring_out) { // full: the file cannot keep up
        overflowed = 1;
        return;
    }
    pokeb(ring_seg, ring_in, c);
    ring_in = (uint16_t)(ring_in + 1);
}

static const char log_name[] = "LOGFILE.TXT";

// Set by a write error, or once the ring has overflowed and what it held
// is written: nothing more is written to this capture's file, so that it
// holds what came up to the fault and no later part.
static uint8_t failed;

enum { WARN_COL = 30, WARN_ROW = 8 };

// "Can't open the file: LOGFILE.TXT", or write: the warning covers row 8
// from column 30 for its length, and the area under it is put back after the
// tone. The receive interrupt is let in during the wait, so the line is not
// starved for 400 ms.
static void warn(const char *what) {
    unsigned len = sizeof "Can't  the file: " - 1 + sizeof log_name - 1;
    for (const char *c = what; *c; ++c)
        ++len;
    unsigned end = WARN_COL + len - 1;
    hold();
    window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    gettext(WARN_COL, WARN_ROW, end, WARN_ROW, shell_buffer);
    gotoxy(WARN_COL, WARN_ROW);
    sound(800);
    printf("Can't %s the file: %s\n", what, log_name);
    release();
    delay(400);
    nosound();
    hold();
    puttext(WARN_COL, WARN_ROW, end, WARN_ROW, shell_buffer);
    release();
}

// The file cannot take more (a full disk, an I/O error, a file too slow for
// the line): the capture stops
// as Alt-L would stop it, what reached the file stays, and the user is told.
static void write_failed(void) {
    p = 0;
    fclose(log);
    log = 0;
    hold();
    draw_log_label(0);
    release();
    warn("write");
}

// On the main path, or from DOS while the shell runs (never both: the main
// path is inside the shell then). A record is the character, and an LF
// after a CR; the text stream turns every LF into CR LF. A write error only
// marks the capture failed: the warning draws on the screen, which is the
// shell's until the main path is back.
void log_write_out(void) {
    // Taken first: once set, the ring holds all that came before the overflow.
    uint8_t over = overflowed;
    while (ring_out != ring_in) {
        uint8_t c = peekb(ring_seg, ring_out);
        ring_out = (uint16_t)(ring_out + 1);
        if (!log || failed) continue;
        if (fputc(c, log) < 0 || (c == 13 && fputc(10, log) < 0)) failed = 1;
    }
    if (over && log) failed = 1;
}

// Main path only: writes the queue out and tells of a write error.
void log_drain(void) {
    log_write_out();
    if (failed && p) write_failed();
}

void setlog(void) {
    if (p == 0) {
        log = fopen(log_name, "wt");
        if (log) {
            failed = 0;
            overflowed = 0;
            p = 1;
            hold();
            draw_log_label(1);
            release();
        } else {
            warn("open");
        }
        return;
    }
    p = 0;
    log_drain(); // what arrived before the switch belongs to this capture
    if (fclose(log) < 0) failed = 1;
    log = 0;
    hold();
    draw_log_label(0);
    release();
    if (failed) warn("write");
}
