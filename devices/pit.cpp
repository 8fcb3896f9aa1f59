#include "devices/pit.h"

namespace emu {

namespace {
int64_t clocks_at(int64_t now) {
    return (int64_t)((__int128)now * I8254::hz / 1'000'000'000);
}
} // namespace

// In mode 3 (square wave, as the BIOS sets channel 0) a counter steps down by
// 2 each input clock and runs through its range twice a period.
uint16_t I8254::count(int channel, int64_t now) const {
    const Counter &c = counter[channel];
    int64_t r = divisor(channel), clocks = clocks_at(now);
    int64_t v = (c.mode & 3) == 3 ? r - (2 * clocks) % r : r - clocks % r;
    return (uint16_t)v;
}

bool I8254::out2(int64_t now) const {
    return (2 * clocks_at(now) / divisor(2)) % 2 == 0;
}

uint8_t I8254::read(uint16_t port, int64_t now) {
    if (port == 0x43) return 0xFF; // the control word cannot be read
    const int n = port - 0x40;
    Counter &c = counter[n];
    uint16_t value = c.latched ? c.latch : count(n, now);
    bool low = c.access == 1 || (c.access == 3 && c.low_next);
    uint8_t v = low ? (uint8_t)value : (uint8_t)(value >> 8);
    if (c.access == 3) c.low_next = !c.low_next;
    if (c.access != 3 || c.low_next) c.latched = false;
    return v;
}

int I8254::write(uint16_t port, uint8_t value, int64_t now) {
    if (port == 0x43) {
        int sc = value >> 6;
        if (sc == 3) return -1; // read-back: not on an 8253
        Counter &c = counter[sc];
        int rw = (value >> 4) & 3;
        if (rw == 0) {
            c.latch = count(sc, now);
            c.latched = true;
            c.low_next = true;
        } else {
            c.mode = (uint8_t)((value >> 1) & 7);
            c.access = (uint8_t)rw;
            c.write_low = c.low_next = true;
            c.latched = false;
        }
        return -1;
    }
    const int n = port - 0x40;
    Counter &c = counter[n];
    if (c.access == 1 || (c.access == 3 && c.write_low)) {
        c.reload = (uint16_t)((c.reload & 0xFF00) | value);
        if (c.access == 3) {
            c.write_low = false;
            return -1;
        }
    } else {
        c.reload = (uint16_t)((c.reload & 0x00FF) | value << 8);
        c.write_low = true;
    }
    return n;
}

} // namespace emu
