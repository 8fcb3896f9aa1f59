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
    // Whether every cell shows nothing (a blank or a null, in any colour).
    static bool blank(const uint16_t *cells) {
        for (int i = 0; i < cells_n; ++i)
            if ((cells[i] & 0xFF) != ' ' && (cells[i] & 0xFF) != 0) return false;
        return true;
    }
};

// The screen as it was before it was last cleared whole: a program clears
// it as it ends, and this is what the user saw last.
struct LastScreen {
    bool kept = false;
    Video video;
    // Called as `now` is about to become `next`.
    void before(const Video &now, const uint16_t *next) {
        if (!Video::blank(next) || Video::blank(now.cells)) return;
        video = now;
        kept = true;
    }
    const Video &or_else(const Video &now) const {
        return kept && Video::blank(now.cells) ? video : now;
    }
};

} // namespace emu
