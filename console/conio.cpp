#include "console/conio.h"

// Console state. On the main path the cursor is the hardware cursor, so that
// standard output (which DOS writes through the BIOS) and the console always
// agree on where the next character goes. While deferred (a pane's
// character, nothing else writing meanwhile) it lives in `cur` alone and is
// placed once at the end: each placing is four CRTC writes, and a character
// moves it three times.
static uint8_t win_left = 1, win_top = 1, win_right = SCREEN_COLS, win_bottom = SCREEN_ROWS;
static uint8_t attr;
static uint8_t attr_known;
static uint8_t deferred;
static unsigned cur, placed;

static unsigned where(void) {
    if (!deferred) cur = vid_cursor();
    return cur;
}

static void move_to(unsigned at) {
    cur = at;
    if (!deferred) vid_setcursor(at);
}

void cursor_defer(void) {
    cur = placed = vid_cursor();
    deferred = 1;
}

void cursor_place(void) {
    deferred = 0;
    if (cur != placed) vid_setcursor(cur);
}

// The start-up colours are those of the cell under the cursor, blink cleared.
static void console_start(void) {
    if (attr_known) return;
    attr = (uint8_t)((vid_get(vid_cursor()) >> 8) & 0x7F);
    attr_known = 1;
}

static inline unsigned cell_at(int x, int y) {
    return (unsigned)((y - 1) * SCREEN_COLS + (x - 1));
}

static void scroll_window(void) {
    unsigned width = (unsigned)(win_right - win_left + 1);
    for (int y = win_top; y < win_bottom; ++y)
        vid_move(cell_at(win_left, y), cell_at(win_left, y + 1), width);
    vid_fill(cell_at(win_left, win_bottom), width, (uint16_t)(' ' | attr << 8));
}

// Writes `n` bytes at the cursor with the console's rules, moving the
// cursor once at the end.
static void write_bytes(const char *s, int n) {
    console_start();
    unsigned at = where();
    int x = (int)(at % SCREEN_COLS) + 1, y = (int)(at / SCREEN_COLS) + 1;
    // Standard output may have left the cursor outside the window.
    if (x < win_left) x = win_left;
    if (x > win_right) x = win_right;
    if (y < win_top) y = win_top;
    if (y > win_bottom) y = win_bottom;
    for (int i = 0; i < n; ++i) {
        uint8_t c = (uint8_t)s[i];
        switch (c) {
        case 7: bell(); continue;
        case 8:
            if (x > win_left) --x;
            continue;
        case 13: x = win_left; continue;
        case 10: break;
        default:
            vid_put(cell_at(x, y), (uint16_t)(c | attr << 8));
            if (++x <= win_right) continue;
            x = win_left;
            break;
        }
        // One row down, scrolling the window alone at its bottom.
        if (y < win_bottom)
            ++y;
        else
            scroll_window();
    }
    move_to(cell_at(x, y));
}

void window(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > SCREEN_COLS || bottom > SCREEN_ROWS || left > right ||
        top > bottom)
        return;
    console_start();
    win_left = (uint8_t)left;
    win_top = (uint8_t)top;
    win_right = (uint8_t)right;
    win_bottom = (uint8_t)bottom;
    move_to(cell_at(left, top));
}

void gotoxy(int x, int y) {
    if (x < 1 || y < 1 || x > win_right - win_left + 1 || y > win_bottom - win_top + 1) return;
    move_to(cell_at(win_left + x - 1, win_top + y - 1));
}

int wherex(void) {
    return (int)(where() % SCREEN_COLS) + 1 - win_left + 1;
}
int wherey(void) {
    return (int)(where() / SCREEN_COLS) + 1 - win_top + 1;
}

void clrscr(void) {
    console_start();
    uint16_t blank = (uint16_t)(' ' | attr << 8);
    unsigned width = (unsigned)(win_right - win_left + 1);
    if (width == SCREEN_COLS)
        vid_fill(cell_at(1, win_top), width * (unsigned)(win_bottom - win_top + 1), blank);
    else
        for (int y = win_top; y <= win_bottom; ++y)
            vid_fill(cell_at(win_left, y), width, blank);
    move_to(cell_at(win_left, win_top));
}

void textcolor(int c) {
    console_start();
    attr = (uint8_t)((attr & 0xF0) | (c & 0x0F));
}

void textbackground(int c) {
    console_start();
    attr = (uint8_t)((attr & 0x8F) | (c & 0x07) << 4);
}

int cprintf(const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    if (format[0] == '%' && format[1] == 'c' && !format[2]) {
        // One character, the panes' every write: no formatting to do.
        text[0] = (char)va_arg(args, int);
        va_end(args);
        write_bytes(text, 1);
        return 1;
    }
    int n = vsnformat(text, sizeof text, format, args);
    va_end(args);
    if (n > (int)sizeof text - 1) n = (int)sizeof text - 1;
    write_bytes(text, n);
    return n;
}

int cputs(const char *text) {
    int n = 0;
    while (text[n])
        ++n;
    write_bytes(text, n);
    return n;
}

int putch(int c) {
    char b = (char)c;
    write_bytes(&b, 1);
    return c & 0xFF;
}

static int rect_ok(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= SCREEN_COLS && bottom <= SCREEN_ROWS &&
           left <= right && top <= bottom;
}

int gettext(int left, int top, int right, int bottom, void *area) {
    if (!rect_ok(left, top, right, bottom)) return 0;
    unsigned width = (unsigned)(right - left + 1);
    uint8_t *out = (uint8_t *)area;
    for (int y = top; y <= bottom; ++y, out += 2 * width)
        vid_read(cell_at(left, y), width, out);
    return 1;
}

int puttext(int left, int top, int right, int bottom, const void *area) {
    if (!rect_ok(left, top, right, bottom)) return 0;
    unsigned width = (unsigned)(right - left + 1);
    const uint8_t *in = (const uint8_t *)area;
    for (int y = top; y <= bottom; ++y, in += 2 * width)
        vid_write(cell_at(left, y), width, in);
    return 1;
}
