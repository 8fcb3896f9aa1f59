// The terminal's screen: a framed receive pane above, a framed transmit pane
// below, the separator between them doubling as the RTS indicator, and the
// bottom border with the key help and the log indicator.
#pragma once

#include "console/conio.h"

// Panes as console windows (left, top, right, bottom).
enum { RX_LEFT = 2, RX_TOP = 2, RX_RIGHT = 79, RX_BOTTOM = 15 };
enum { TX_LEFT = 2, TX_TOP = 17, TX_RIGHT = 79, TX_BOTTOM = 22 };
enum { RTS_ROW = 16, LOG_COL = 69, LOG_ROW = 23 };

// Saved pane cursors, pane-relative; (0, 0) until the first character, which
// gotoxy ignores, so the first character lands at the pane's top-left.
extern int16_t tx_x, tx_y;
extern int8_t rx_x, rx_y;

void draw_frame(void);
// Writes `c` at the cursor of the current pane window, a CR followed by an LF.
void pane_char(uint8_t c);
// The separator in the colour of the RTS state: light red on, light green off.
void draw_rts(int rts_on);
// "ON " or "OFF" on the bottom border, through standard output.
void draw_log_label(int on);
