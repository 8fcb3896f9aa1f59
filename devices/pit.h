// The PC's timer (8254 at 40h-43h) and the CRTC's registers a DOS program
// touches (3D4h index, 3D5h data, 3DAh status).
#pragma once

#include <cstdint>

namespace emu {

// Three counters on the 1.193182 MHz clock: channel 0 the BIOS's tick (IRQ 0),
// channel 1 the refresh request, channel 2 the speaker's tone. The count is
// read from the emulated time; it is not stepped.
class I8254 {
  public:
    static constexpr int64_t hz = 1'193'182;
    struct Counter {
        uint16_t reload = 0, latch = 0; // reload 0 is 65536
        uint8_t mode = 3, access = 3;
        bool latched = false, low_next = true, write_low = true;
    };
    Counter counter[3];

    void reset() {
        for (Counter &c : counter)
            c = Counter{};
    }
    // The period of a counter's output, in ns.
    int64_t period(int channel) const { return divisor(channel) * 1'000'000'000 / hz; }
    int64_t divisor(int channel) const {
        return counter[channel].reload ? counter[channel].reload : 65536;
    }
    uint16_t count(int channel, int64_t now) const;
    // Channel 2's output, gated on (port 61h bit 0).
    bool out2(int64_t now) const;
    uint8_t read(uint16_t port, int64_t now);
    // The channel whose count was completed by this write, or -1.
    int write(uint16_t port, uint8_t value, int64_t now);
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
