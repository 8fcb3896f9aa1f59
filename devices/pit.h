// The PC's timer (8254 at 40h-43h) and the CRTC's registers a DOS program
// touches (3D4h index, 3D5h data, 3DAh status).
#pragma once

#include <cstdint>

namespace emu {

// Three counters on the 1.193182 MHz clock: channel 0 the BIOS's tick (IRQ 0),
// channel 1 the refresh request, channel 2 the speaker's tone, its gate on
// port 61h bit 0. Counts and outputs are worked out from the emulated time:
// each counter holds the phase it is in (running since a clock, or held) and
// the one its next load starts, and nothing is stepped.
class I8254 {
  public:
    static constexpr int64_t hz = 1'193'182;
    static constexpr int64_t never = INT64_MAX;
    struct Phase {
        bool running = false;
        int64_t start = 0; // the clock the count was `n` at
        uint32_t n = 65536;
        bool done = false; // modes 0, 1, 4, 5: the terminal count is behind it
        uint16_t count = 0;
        bool out = true; // a held phase's count and output
    };
    struct Counter {
        uint8_t control = 0x36; // bits 5-0 of its last control word
        uint8_t mode = 3, access = 3;
        bool bcd = false;
        uint16_t cr = 0; // the count register as written
        bool write_low = true, read_low = true;
        bool count_latched = false, status_latched = false;
        uint16_t latch = 0;
        uint8_t status = 0;
        bool gate = true, has_count = false, null_count = false;
        Phase phase;
        bool pending = false, pending_takes_cr = false;
        int64_t pending_at = 0;
        Phase next;
    };
    Counter counter[3];

    // As the BIOS leaves it: channel 0 mode 3 count 65536 and channel 1
    // mode 2 count 18, both running from time 0; channel 2 mode 3 with no
    // count, its gate low.
    void reset();
    // The period of a counter's output, in ns, and its count as written.
    int64_t period(int channel) const { return divisor(channel) * 1'000'000'000 / hz; }
    int64_t divisor(int channel) const;
    uint16_t count(int channel, int64_t now);
    bool out(int channel, int64_t now);
    // Channel 2's output as port 61h bit 5 reads it.
    bool out2(int64_t now) { return out(2, now); }
    void set_gate(int channel, bool high, int64_t now);
    // When the counter's output next rises after `now`, in ns, or `never`.
    int64_t next_rise(int channel, int64_t now) const;
    uint8_t read(uint16_t port, int64_t now);
    // The channel whose count was completed by this write, or -1.
    int write(uint16_t port, uint8_t value, int64_t now);

  private:
    struct Seen {
        uint16_t count;
        bool out;
    };
    static Seen at(const Counter &c, const Phase &p, int64_t clock);
    static int64_t rise_in(const Counter &c, const Phase &p, int64_t after);
    static void settle(Counter &c, int64_t clock);
    static void load_next_clock(Counter &c, int64_t clock, Phase next, bool takes_cr);
    static void count_written(Counter &c, int64_t clock);
};

// The 6845-style CRTC of a colour adapter: the index and its registers, the
// cursor's cell in 0Eh/0Fh, and the status port's retrace bits.
struct Crtc {
    uint8_t index = 0, regs[32] = {};
    void reset() { *this = Crtc{}; }
    int cursor() const { return regs[0x0E] << 8 | regs[0x0F]; }
    uint8_t read(uint16_t port) const { return port == 0x3D4 ? index : regs[index & 31]; }
    // True when the write completed a cursor move (the low byte is taken
    // last: between the two writes the cursor is nowhere the program meant).
    bool write(uint16_t port, uint8_t value) {
        if (port == 0x3D4) {
            index = value;
            return false;
        }
        regs[index & 31] = value;
        return (index & 31) == 0x0F;
    }
    // Display enable off during each line's retrace, vertical retrace at 60 Hz.
    static uint8_t status(int64_t now) {
        bool hretrace = (now / 1'000) % 64 >= 50;
        bool vretrace = now % 16'683'000 < 1'200'000;
        return (uint8_t)((hretrace || vretrace ? 1 : 0) | (vretrace ? 8 : 0));
    }
};

} // namespace emu
