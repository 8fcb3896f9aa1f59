// VECTCHK <file>: writes the interrupt vectors of every IRQ the program may
// take, the vectors it holds for its own life, and the two 8259 masks, one
// per line, so that two runs around a program can be compared.
#include "platform/pc.h"

static void put_text(FILE *f, const char *format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    int n = vsnformat(text, sizeof text, format, args);
    va_end(args);
    for (int i = 0; i < n && i < (int)sizeof text - 1; ++i)
        fputc(text[i], f);
}

int main(void) {
    if (_argc < 2) return 2;
    FILE *f = fopen(_argv[1], "wt");
    if (!f) return 3;
    static const uint8_t vectors[] = {0x08, 0x0D, 0x0E, 0x0F, 0x1B, 0x1C, 0x23,
                                      0x24, 0x71, 0x72, 0x73, 0x74, 0x77};
    for (uint8_t v : vectors) {
        vect_t a = getvect(v);
        put_text(f, "vector %02X %04X:%04X\n", v, (unsigned)(a >> 16), (unsigned)(a & 0xFFFF));
    }
    put_text(f, "mask 21 %02X\n", inportb(0x21));
    put_text(f, "mask A1 %02X\n", inportb(0xA1));
    fclose(f);
    return 0;
}
