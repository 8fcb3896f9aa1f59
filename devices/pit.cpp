#include "devices/pit.h"

namespace emu {

namespace {

int64_t clocks_at(int64_t ns) {
    return (int64_t)((__int128)ns * I8254::hz / 1'000'000'000);
}
// The first ns at which that many clocks have gone by.
int64_t ns_at(int64_t clock) {
    return (int64_t)(((__int128)clock * 1'000'000'000 + I8254::hz - 1) / I8254::hz);
}
int64_t floor_div(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int64_t modulus(const I8254::Counter &c) {
    return c.bcd ? 10'000 : 65'536;
}
uint16_t wrap(const I8254::Counter &c, int64_t v) {
    const int64_t m = modulus(c);
    return (uint16_t)(((v % m) + m) % m);
}
uint16_t from_bcd(uint16_t v) {
    return (uint16_t)((v >> 12 & 15) * 1000 + (v >> 8 & 15) * 100 + (v >> 4 & 15) * 10 + (v & 15));
}
uint16_t to_bcd(uint16_t v) {
    return (uint16_t)((v / 1000 % 10) << 12 | (v / 100 % 10) << 8 | (v / 10 % 10) << 4 | v % 10);
}
// The count register as a count: 0 is the counter's whole range.
uint32_t initial(const I8254::Counter &c) {
    const uint32_t v = c.bcd ? from_bcd(c.cr) : c.cr;
    return v ? v : (uint32_t)modulus(c);
}
// Mode 3's output is high for the first (n + 1) / 2 clocks of each period.
int64_t high_half(int64_t n) {
    return (n + 1) / 2;
}
I8254::Phase held(uint16_t count, bool out, bool done = false) {
    I8254::Phase p;
    p.count = count;
    p.out = out;
    p.done = done;
    return p;
}
I8254::Phase running(int64_t start, uint32_t n, bool done = false) {
    I8254::Phase p;
    p.running = true;
    p.start = start;
    p.n = n;
    p.done = done;
    return p;
}

} // namespace

void I8254::reset() {
    for (Counter &c : counter)
        c = Counter{};
    counter[0].has_count = true;
    counter[0].phase = running(0, 65536);
    counter[1].control = 0x14; // low byte only, mode 2
    counter[1].mode = 2;
    counter[1].access = 1;
    counter[1].cr = 18;
    counter[1].has_count = true;
    counter[1].phase = running(0, 18);
    counter[2].gate = false;
}

int64_t I8254::divisor(int channel) const {
    return initial(counter[channel]);
}

I8254::Seen I8254::at(const Counter &c, const Phase &p, int64_t clock) {
    if (!p.running) return {p.count, p.out};
    const int64_t n = p.n, k = clock - p.start;
    switch (c.mode) {
    case 0:
    case 1: return {wrap(c, n - k), p.done || k >= n};
    case 4:
    case 5: return {wrap(c, n - k), p.done || k != n};
    case 2: {
        // Down to 1, the output low for that clock, then n again.
        const int64_t ph = k - floor_div(k, n) * n;
        return {wrap(c, n - ph), n - ph != 1};
    }
    default: {
        // Down by 2 each clock through each half; an odd count loads n - 1.
        const int64_t ph = k - floor_div(k, n) * n, high = high_half(n);
        const bool hi = ph < high;
        return {wrap(c, (n & ~int64_t(1)) - 2 * (hi ? ph : ph - high)), hi};
    }
    }
}

int64_t I8254::rise_in(const Counter &c, const Phase &p, int64_t after) {
    if (!p.running) return never;
    const int64_t n = p.n;
    switch (c.mode) {
    case 0:
    case 1: return !p.done && p.start + n > after ? p.start + n : never;
    case 4:
    case 5: return !p.done && p.start + n + 1 > after ? p.start + n + 1 : never;
    default: return p.start + (floor_div(after - p.start, n) + 1) * n;
    }
}

void I8254::settle(Counter &c, int64_t clock) {
    if (!c.pending || clock < c.pending_at) return;
    c.phase = c.next;
    c.pending = false;
    if (c.pending_takes_cr) c.null_count = false;
}

// The count is taken into the counter on the clock after the write or the
// gate's edge; until then what it showed is held.
void I8254::load_next_clock(Counter &c, int64_t clock, Phase next, bool takes_cr) {
    const Seen s = at(c, c.phase, clock);
    c.phase = held(s.count, s.out, c.phase.done);
    c.pending = true;
    c.pending_at = clock + 1;
    c.pending_takes_cr = takes_cr;
    c.next = next;
}

void I8254::count_written(Counter &c, int64_t clock) {
    c.has_count = true;
    c.null_count = true;
    const uint32_t n = initial(c);
    switch (c.mode) {
    case 0:
    case 4:
        if (c.gate)
            load_next_clock(c, clock, running(clock + 1, n), true);
        else
            load_next_clock(c, clock, held(wrap(c, n), c.mode == 4), true);
        if (c.mode == 0) c.phase.out = false; // low again from the write
        break;
    case 1:
    case 5: break; // taken at the gate's next rising edge
    default:
        if (!c.gate) break; // taken as the gate rises
        if (!c.phase.running) {
            load_next_clock(c, clock, running(clock + 1, n), true);
            break;
        }
        // Counting: mode 2 takes it at the end of the period, mode 3 at the
        // end of the half it is in.
        const Phase &p = c.phase;
        const int64_t k = clock - p.start, ph = k - floor_div(k, p.n) * p.n;
        const int64_t high = high_half(p.n);
        c.pending = true;
        c.pending_takes_cr = true;
        if (c.mode == 3 && ph < high) {
            c.pending_at = clock - ph + high;
            c.next = running(c.pending_at - high_half(n), n); // into its low half
        } else {
            c.pending_at = clock - ph + p.n;
            c.next = running(c.pending_at, n);
        }
        break;
    }
}

uint16_t I8254::count(int channel, int64_t now) {
    Counter &c = counter[channel];
    const int64_t clock = clocks_at(now);
    settle(c, clock);
    return at(c, c.phase, clock).count;
}

bool I8254::out(int channel, int64_t now) {
    Counter &c = counter[channel];
    const int64_t clock = clocks_at(now);
    settle(c, clock);
    return at(c, c.phase, clock).out;
}

int64_t I8254::next_rise(int channel, int64_t now) const {
    const Counter &c = counter[channel];
    const int64_t clock = clocks_at(now);
    Phase p = c.phase;
    bool pending = c.pending;
    if (pending && clock >= c.pending_at) {
        p = c.next;
        pending = false;
    }
    int64_t rise = rise_in(c, p, clock);
    if (pending && rise >= c.pending_at) {
        const bool before = at(c, p, c.pending_at - 1).out, after = at(c, c.next, c.pending_at).out;
        rise = !before && after ? c.pending_at : rise_in(c, c.next, c.pending_at);
    }
    return rise == never ? never : ns_at(rise);
}

void I8254::set_gate(int channel, bool high, int64_t now) {
    Counter &c = counter[channel];
    const int64_t clock = clocks_at(now);
    settle(c, clock);
    if (high == c.gate) return;
    c.gate = high;
    const Seen s = at(c, c.phase, clock);
    switch (c.mode) {
    case 0:
    case 4:
        if (!high) {
            // Counting stops where it is.
            if (c.pending) {
                c.next = held(wrap(c, c.next.n), c.mode == 4);
            } else if (c.phase.running) {
                const bool done =
                    c.mode == 0 ? s.out : c.phase.done || clock - c.phase.start >= c.phase.n;
                c.phase = held(s.count, s.out, done);
            }
        } else if (c.pending && !c.next.running) {
            const Phase h = c.next;
            c.next = running(c.pending_at, h.count ? h.count : (uint32_t)modulus(c));
        } else if (!c.phase.running && c.has_count) {
            const Phase h = c.phase;
            const uint32_t n = h.count == 0 && !h.done ? (uint32_t)modulus(c) : h.count;
            load_next_clock(c, clock, running(clock + 1, n, h.done), false);
        }
        break;
    case 1:
    case 5:
        if (high && c.has_count) load_next_clock(c, clock, running(clock + 1, initial(c)), true);
        break;
    default:
        if (!high) {
            c.pending = false;
            c.phase = held(s.count, true); // the output goes high at once
        } else if (c.has_count) {
            load_next_clock(c, clock, running(clock + 1, initial(c)), true);
        }
        break;
    }
}

uint8_t I8254::read(uint16_t port, int64_t now) {
    if (port == 0x43) return 0xFF; // the control word cannot be read
    const int n = port - 0x40;
    Counter &c = counter[n];
    if (c.status_latched) {
        c.status_latched = false;
        return c.status;
    }
    uint16_t value = c.count_latched ? c.latch : count(n, now);
    if (!c.count_latched && c.bcd) value = to_bcd(value);
    const bool low = c.access == 1 || (c.access == 3 && c.read_low);
    const uint8_t v = low ? (uint8_t)value : (uint8_t)(value >> 8);
    if (c.access == 3) c.read_low = !c.read_low;
    if (c.access != 3 || c.read_low) c.count_latched = false;
    return v;
}

int I8254::write(uint16_t port, uint8_t value, int64_t now) {
    const int64_t clock = clocks_at(now);
    if (port == 0x43) {
        const int sc = value >> 6;
        if (sc == 3) {
            // Read-back: bit 5 clear latches the counts, bit 4 clear the
            // status, of each counter whose bit (3, 2, 1) is set. A latch
            // not yet read is kept.
            for (int i = 0; i < 3; ++i) {
                if (!(value & (2 << i))) continue;
                Counter &c = counter[i];
                settle(c, clock);
                const Seen s = at(c, c.phase, clock);
                if (!(value & 0x10) && !c.status_latched) {
                    c.status =
                        (uint8_t)((s.out ? 0x80 : 0) | (c.null_count ? 0x40 : 0) | c.control);
                    c.status_latched = true;
                }
                if (!(value & 0x20) && !c.count_latched) {
                    c.latch = c.bcd ? to_bcd(s.count) : s.count;
                    c.count_latched = true;
                    c.read_low = true;
                }
            }
            return -1;
        }
        Counter &c = counter[sc];
        settle(c, clock);
        const Seen s = at(c, c.phase, clock);
        const int rw = (value >> 4) & 3;
        if (rw == 0) {
            if (!c.count_latched) {
                c.latch = c.bcd ? to_bcd(s.count) : s.count;
                c.count_latched = true;
                c.read_low = true;
            }
            return -1;
        }
        // A new mode: the counter stops until a count is written, its
        // output low in mode 0, high in the others.
        c.control = (uint8_t)(value & 0x3F);
        const uint8_t mode = (value >> 1) & 7;
        c.mode = mode > 5 ? mode - 4 : mode;
        c.access = (uint8_t)rw;
        c.bcd = value & 1;
        c.write_low = c.read_low = true;
        c.count_latched = c.status_latched = false;
        c.has_count = c.pending = false;
        c.null_count = true;
        c.phase = held(s.count, c.mode != 0);
        return -1;
    }
    const int n = port - 0x40;
    Counter &c = counter[n];
    settle(c, clock);
    if (c.access == 1) {
        c.cr = value;
    } else if (c.access == 2) {
        c.cr = (uint16_t)(value << 8);
    } else if (c.write_low) {
        c.cr = (uint16_t)((c.cr & 0xFF00) | value);
        c.write_low = false;
        if (c.mode == 0) {
            // Mode 0 stops counting at the first byte, its output low.
            const Seen s = at(c, c.phase, clock);
            c.phase = held(s.count, false);
            c.pending = false;
        }
        return -1;
    } else {
        c.cr = (uint16_t)((c.cr & 0x00FF) | value << 8);
        c.write_low = true;
    }
    count_written(c, clock);
    return n;
}

} // namespace emu
