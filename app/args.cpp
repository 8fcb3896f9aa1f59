#include "app/app.h"
#include "console/conio.h"

// What a conversion reads into: %x an unsigned 16-bit int, %d a signed one,
// %lu an unsigned 32-bit long.
struct NumberType {
    unsigned base;
    uint32_t most, most_negative; // the largest value, and the largest below zero as a magnitude
};
static const NumberType hex16 = {16, 0xFFFFu, 0u}, int16 = {10, 0x7FFFu, 0x8000u},
                        ulong32 = {10, 0xFFFFFFFFu, 0u};

// Numbers are read the way scanf's %x, %d and %lu read them: blanks skipped,
// a sign, for hex an optional 0x, then digits up to the first character that
// cannot continue the number. A number its type cannot hold counts as no
// number at all: wrapped, it would pass for a small one.
static int read_number(const char *s, const NumberType &type, uint32_t *value) {
    unsigned base = type.base;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    int negative = 0;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    int digits = 0;
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        digits = 1; // the 0 of the prefix is a number by itself
    }
    uint32_t v = 0;
    int past = 0;
    for (;; ++s, ++digits) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = (unsigned)(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = (unsigned)(*s - 'a' + 10);
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = (unsigned)(*s - 'A' + 10);
        else
            break;
        if (v > (0xFFFFFFFFu - d) / base) past = 1;
        v = v * base + d;
    }
    if (past || v > (negative ? type.most_negative : type.most)) return 0;
    *value = negative ? 0u - v : v;
    return digits > 0;
}

[[noreturn]] static void reject(const char *message, int status) {
    cputs(message);
    exit(status);
}

static const char *const usage[] = {
    "TOLVARN  v1.1\r\n\n",
    "Use:  TOLVARN <baseaddr> <irq> <port> <baud> <par> <bit> <stop>\r\n\n",
    "<baseaddr> = base address of SCC board  (dip-switch) in HEX \r\n",
    "<irq> = <5|6|7|9|10|11|12|15>\r\n",
    "<port> = <0|1|2|3>\r\n",
    "<baud> from 38 to 1228800 bit/s [auto rounding]\r\n",
    "<par> = <n|e|o>\r\n",
    "<bit> =<5|6|7|8>\r\n",
    "<stop> = <1|2>\r\n",
};

struct IrqLine {
    uint8_t irq, vect, mask;
};
static const IrqLine irq_lines[] = {
    {5, 0x0D, 0xDF},  {6, 0x0E, 0xBF},  {7, 0x0F, 0x7F},  {9, 0x71, 0xFD},
    {10, 0x72, 0xFB}, {11, 0x73, 0xF7}, {12, 0x74, 0xEF}, {15, 0x77, 0x7F},
};

// Control port and RR3 port as offsets from the base, and the RR3 bit, per
// port: channel B of a chip is its lower pair of ports, and RR3 lives in
// channel A only.
struct Channel {
    uint8_t control, rr3, ip;
};
static const Channel channels[4] = {{2, 2, 0x20}, {0, 2, 0x04}, {6, 6, 0x20}, {4, 6, 0x04}};

// Receive size in WR3 bits 7-6 and transmit size in WR5 bits 6-5, for 5 to 8 bits.
static const uint8_t wr3_bits[4] = {0x00, 0x80, 0x40, 0xC0};
static const uint8_t wr5_bits[4] = {0x00, 0x40, 0x20, 0x60};
// A received character's own bits, and what may be sent ("5 or fewer" reads
// the count of bits from bits 7-5: clear, five go out).
static const uint8_t rx_masks[4] = {0x1F, 0x3F, 0x7F, 0xFF};
static const uint8_t tx_masks[4] = {0x1F, 0xFF, 0xFF, 0xFF};

enum { BRG_CLOCK = 2457600 }; // PCLK / 2: the generator divides by 2 x (tc + 2)

void read_args(LineSettings *ls) {
    if (_argc < 8) {
        for (unsigned i = 0; i < sizeof usage / sizeof usage[0]; ++i)
            cputs(usage[i]);
        exit(0);
    }
    uint32_t v;
    ls->wr3 = 0x01; // receiver enable
    ls->wr4 = 0x00; // x1 clock, no parity

    int ok = read_number(_argv[1], hex16, &v);
    uint16_t base = (uint16_t)v;
    if (!ok || base > 0x3FF) reject("<baseaddr> error", 1);
    ls->base_given = base;

    ok = read_number(_argv[2], int16, &v);
    int16_t irq = (int16_t)v;
    const IrqLine *line = 0;
    for (unsigned i = 0; ok && i < sizeof irq_lines / sizeof irq_lines[0]; ++i)
        if (irq_lines[i].irq == irq) line = &irq_lines[i];
    if (!line) reject("<irq> error", 1);
    irq_vect = line->vect;
    irq_mask = line->mask;

    ok = read_number(_argv[3], int16, &v);
    int16_t port = (int16_t)v;
    if (!ok || port < 0 || port > 3) reject("<port> error", 1);
    BASEADDR = (uint16_t)(base + channels[port].control);
    RR3 = (uint16_t)(base + channels[port].rr3);
    ip = channels[port].ip;
    cprintf("\n\rSCC%d    ", port);

    ok = read_number(_argv[4], ulong32, &v);
    if (!ok || v < 38 || v > 1228800) reject("<baud> error", 1);
    uint32_t q = BRG_CLOCK / v;
    ls->tc = (uint16_t)(q - 2);
    cprintf("%lu    ", (unsigned long)(BRG_CLOCK / q));

    const char *par = _argv[5];
    while (*par == ' ' || (*par >= '\t' && *par <= '\r'))
        ++par;
    switch (*par) {
    case 'n':
    case 'N': cputs("N   "); break;
    case 'o':
    case 'O':
        ls->wr4 |= 0x01;
        cputs("O   ");
        break;
    case 'e':
    case 'E':
        ls->wr4 |= 0x03;
        cputs("E   ");
        break;
    default: reject("<par> error", 0);
    }

    ok = read_number(_argv[6], int16, &v);
    int16_t bits = (int16_t)v;
    if (!ok || bits < 5 || bits > 8) reject("<bit> error", 1);
    ls->wr3 |= wr3_bits[bits - 5];
    wr5 |= wr5_bits[bits - 5];
    rx_mask = rx_masks[bits - 5];
    tx_mask = tx_masks[bits - 5];
    cprintf("%d   ", bits);

    ok = read_number(_argv[7], int16, &v);
    int16_t stop = (int16_t)v;
    if (!ok || (stop != 1 && stop != 2)) reject("<stop> error", 1);
    ls->wr4 |= stop == 1 ? 0x04 : 0x0C;
    cprintf("%d   ", stop);
}
