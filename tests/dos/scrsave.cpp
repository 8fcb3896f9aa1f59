// SCRSAVE <file>: writes the text screen to <file> as the tests compare it:
// each of the 25 rows as its characters with trailing blanks dropped, then
// the hardware cursor's row and column (from 1) and the attribute of the
// cell under it.
#include "platform/pc.h"

static int blank(unsigned at) {
    uint8_t c = (uint8_t)vid_get(at);
    return c == ' ' || c == 0;
}

int main(void) {
    if (_argc < 2) return 2;
    FILE *f = fopen(_argv[1], "wt");
    if (!f) return 3;
    for (unsigned row = 0; row < 25; ++row) {
        unsigned end = 80;
        while (end > 0 && blank(row * 80 + end - 1))
            --end;
        for (unsigned col = 0; col < end; ++col)
            fputc(vid_get(row * 80 + col) & 0xFF, f);
        fputc('\n', f);
    }
    unsigned at = vid_cursor();
    char text[40];
    // vsnformat needs a va_list: format through a small variadic helper.
    struct Fmt {
        static int run(char *out, size_t size, const char *format, ...) {
            va_list args;
            va_start(args, format);
            int r = vsnformat(out, size, format, args);
            va_end(args);
            return r;
        }
    };
    int n = Fmt::run(text, sizeof text, "cursor %u %u attr %02X\n", at / 80 + 1, at % 80 + 1,
                     vid_get(at) >> 8);
    for (int i = 0; i < n; ++i)
        fputc(text[i], f);
    fclose(f);
    return 0;
}
