/*
 * Paints the terminal's fixed frame and later repaints its RTS line and log label, all through the
 * console's one shared window, cursor and colour. The repainting functions leave the full-screen
 * window selected, so the pane's window and cursor must be set again before pane_char writes
 * there.
 */
#include "console/screen.h"

int16_t tx_x, tx_y;
int8_t rx_x, rx_y;

// The 23 rows of the frame, each 80 cells of code page 437, written as one
// string per row that wraps onto the next row by itself.
static const char top_row[] = "\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4  TOLVARN     v1.0  "
                              "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                              "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                              "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xBF";
static const char pane_row[] = "\xB3                                       "
                               "                                       \xB3";
static const char separator_row[] = "\xC3"
                                    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                                    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                                    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                                    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                                    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                                    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                                    "\xB4";
static const char bottom_row[] = "\xC0\xC4 Alt X  eXit      Alt D  Dos Shell     Alt T  TX/RX    "
                                 "Alt L  Log \xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9";

// The 81st byte is the terminating NUL. A row one cell short or long would shift every row after
// it.
static_assert(sizeof top_row == 81 && sizeof pane_row == 81 && sizeof separator_row == 81 &&
                  sizeof bottom_row == 81,
              "every frame row is 80 cells");

void draw_frame(void) {
    window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    clrscr();
    textcolor(CYAN);
    cputs(top_row);
    // 15 - 2 + 1 = 14 rows here and 22 - 17 + 1 = 6 below, which puts the separator on row 16,
    // where draw_rts repaints it.
    for (int i = 0; i < RX_BOTTOM - RX_TOP + 1; ++i)
        cputs(pane_row);
    cputs(separator_row);
    for (int i = 0; i < TX_BOTTOM - TX_TOP + 1; ++i)
        cputs(pane_row);
    cputs(bottom_row);
    textcolor(LIGHTGRAY);
}

void pane_char(uint8_t c) {
    cprintf("%c", c);
    if (c == 13) putch(10);
}

// The text colour stays red or green on return.
void draw_rts(int rts_on) {
    window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    gotoxy(RX_LEFT, RTS_ROW);
    textcolor(rts_on ? LIGHTRED : LIGHTGREEN);
    // Columns 2 to 79 only, so the tees at both ends keep the frame's colour.
    for (int i = RX_LEFT; i <= RX_RIGHT; ++i)
        putch(0xC4);
}

void draw_log_label(int on) {
    window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    gotoxy(LOG_COL, LOG_ROW);
    // The blank in "ON " wipes the last F of "OFF". Standard output starts at the hardware cursor,
    // so the cursor must not be deferred here.
    puts(on ? "ON " : "OFF");
}
