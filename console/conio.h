// The text console: windows, cursor, colours and output with the teletype
// rules for CR, LF, BS and BEL, on the PC's 80 x 25 colour text screen.
//
// Positions are 1-based; window-relative for gotoxy/wherex/wherey, absolute
// for window, gettext and puttext.
#pragma once

#include "platform/pc.h"

enum { SCREEN_COLS = 80, SCREEN_ROWS = 25 };
enum { CYAN = 3, LIGHTGRAY = 7, LIGHTGREEN = 10, LIGHTRED = 12, BLACK = 0 };

void window(int left, int top, int right, int bottom);
void gotoxy(int x, int y);
int wherex(void);
int wherey(void);
void clrscr(void);
void textcolor(int c);
void textbackground(int c);

int cprintf(const char *format, ...);
int cputs(const char *text);
int putch(int c);

// Between cursor_defer() and cursor_place() the cursor moves in memory only;
// cursor_place() sets the hardware cursor once, where it ended. For a pane's
// character (the receive interrupt's, the transmit echo), which moves it
// several times, with the receive interrupt held off or running.
void cursor_defer(void);
void cursor_place(void);

int gettext(int left, int top, int right, int bottom, void *area);
int puttext(int left, int top, int right, int bottom, const void *area);
