// The emulated PC's colour text screen.
#pragma once

#include <cstdint>

namespace emu {

// Colour text screen at B800:0000: 80 x 25 cells, character in the low byte,
// attribute in the high byte (bits 0-3 foreground, 4-6 background, 7 blink).
struct Video {
    static constexpr int cols = 80, rows = 25, cells_n = cols * rows;
    uint16_t cells[cells_n];
    int cursor = 0;       // cell index of the hardware cursor
    uint64_t changes = 0; // bumped on every change, so a display redraws only when needed

    void clear(uint16_t cell) {
        for (auto &c : cells)
            c = cell;
        cursor = 0;
        ++changes;
    }
};

} // namespace emu
