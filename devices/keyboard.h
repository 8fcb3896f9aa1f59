// The emulated PC's keyboard as the BIOS holds it, and the PC keyboard's
// scan codes.
#pragma once

#include <cstdint>

namespace emu {

// The BIOS keyboard buffer: 15 keys of (scan << 8 | ascii), as INT 16h gives them.
struct Keyboard {
    static constexpr int size = 15;
    uint16_t keys[size];
    int head = 0, count = 0;

    bool full() const { return count == size; }
    bool push(uint16_t key) {
        if (full()) return false;
        keys[(head + count++) % size] = key;
        return true;
    }
    bool empty() const { return count == 0; }
    uint16_t pop() {
        uint16_t k = keys[head];
        head = (head + 1) % size;
        --count;
        return k;
    }
    void reset() { head = count = 0; }
};

// Scan codes of the keys the program cares about (second byte of an extended key).
namespace scan {
constexpr uint8_t alt_t = 0x14, alt_d = 0x20, alt_l = 0x26, alt_x = 0x2D;
constexpr uint8_t f1 = 0x3B, home = 0x47, up = 0x48, pgup = 0x49, left = 0x4B, right = 0x4D,
                  end = 0x4F, down = 0x50, pgdn = 0x51, ins = 0x52, del = 0x53;
} // namespace scan

// Scan code of Alt+letter (a..z), from the PC keyboard's layout.
inline uint8_t alt_scan(char letter) {
    static const uint8_t codes[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                      0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                      0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    if (letter >= 'A' && letter <= 'Z') letter = char(letter - 'A' + 'a');
    return (letter >= 'a' && letter <= 'z') ? codes[letter - 'a'] : 0;
}

} // namespace emu
