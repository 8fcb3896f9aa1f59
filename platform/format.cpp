// The runtime's formatter, shared by every target: the conversions the
// program uses and nothing more. A %c of 0 is written as a 0 byte and counted,
// so a caller that writes `n` bytes shows it.
#include "platform/pc.h"

// Digits come out lowest first into a scratch array and are copied back in reverse. The do loop
// runs once even for 0, which so prints one digit.
static int put_number(char *out, size_t size, int n, uint32_t v, unsigned base, int upper,
                      int negative, int width, char pad) {
    // A 32-bit value has at most ten decimal digits; the sign makes eleven.
    char digits[12];
    int len = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[len++] = set[v % base];
        v /= base;
    } while (v);
    if (negative) {
        // With zero padding the sign goes ahead of the zeros and uses up a column: %04d of -5
        // gives -005. Otherwise it joins the digits, after the spaces.
        if (pad == '0') {
            if ((size_t)n + 1 < size) out[n] = '-';
            ++n;
            --width;
        } else {
            digits[len++] = '-';
        }
    }
    for (int i = len; i < width; ++i, ++n)
        if ((size_t)n + 1 < size) out[n] = pad;
    while (len--) {
        if ((size_t)n + 1 < size) out[n] = digits[len];
        ++n;
    }
    return n;
}

int vsnformat(char *out, size_t size, const char *format, va_list args) {
    int n = 0;
    for (const char *f = format; *f; ++f) {
        if (*f != '%') {
            // Storing stops one byte short of size, for the terminator, while n keeps counting.
            // Testing n + 1 rather than size - 1 keeps a size of 0 from wrapping.
            if ((size_t)n + 1 < size) out[n] = *f;
            ++n;
            continue;
        }
        if (!*++f) break;
        char pad = ' ';
        if (*f == '0') {
            pad = '0';
            ++f;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9')
            width = width * 10 + (*f++ - '0');
        int is_long = 0;
        if (*f == 'l') {
            is_long = 1;
            ++f;
        }
        switch (*f) {
        case 'c':
            if ((size_t)n + 1 < size) out[n] = (char)va_arg(args, int);
            ++n;
            break;
        case 's': {
            const char *s = va_arg(args, const char *);
            int len = 0;
            while (s[len])
                ++len;
            for (int i = len; i < width; ++i, ++n)
                if ((size_t)n + 1 < size) out[n] = ' ';
            for (int i = 0; i < len; ++i, ++n)
                if ((size_t)n + 1 < size) out[n] = s[i];
            break;
        }
        case 'd': {
            long v = is_long ? va_arg(args, long) : va_arg(args, int);
            // Negating as unsigned also covers the lowest 32-bit value: -2147483648 becomes
            // 80000000h.
            uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
            n = put_number(out, size, n, mag, 10, 0, v < 0, width, pad);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint32_t v = is_long ? (uint32_t)va_arg(args, unsigned long) : va_arg(args, unsigned);
            n = put_number(out, size, n, v, *f == 'u' ? 10 : 16, *f == 'X', 0, width, pad);
            break;
        }
        case '%':
            if ((size_t)n + 1 < size) out[n] = '%';
            ++n;
            break;
        // Stepping back lets the loop's ++f land on the terminator again, not past it.
        case 0: --f; break; // a format that ends inside a conversion
        default: break;     // conversions the program never uses are dropped
        }
    }
    // The result is the untruncated length: ten characters into a size of 4 store three and a 0,
    // and return 10.
    if (size) out[(size_t)n < size ? (size_t)n : size - 1] = 0;
    return n;
}
