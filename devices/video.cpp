/*
 * Block changes to the text screen: each is clipped to the 2000 cells, applied, marked for the
 * display and, while a reader follows, logged as one step.
 */
#include "devices/video.h"

#include <algorithm>

namespace emu {

void Video::mark(int at, int n) {
    ++changes;
    shown_ = -1; // counted when next asked: block writes come often, questions seldom
    for (int r = at / cols; n > 0 && r < rows; ++r) {
        // A run may cross row ends: 20 cells at 70 mark columns [70, 80) of row 0 and [0, 10) of
        // row 1.
        const int c = at - r * cols, k = std::min(n, cols - c);
        lo_[r] = uint8_t(std::min<int>(lo_[r], c));
        hi_[r] = uint8_t(std::max<int>(hi_[r], c + k));
        at += k;
        n -= k;
    }
}

int Video::shown() const {
    if (shown_ < 0) {
        shown_ = 0;
        for (uint16_t c : cells)
            shown_ += visible(c);
    }
    return shown_;
}

void Video::fill(int at, int n, uint16_t cell) {
    if (at < 0 || at >= cells_n) return;
    n = std::min(n, cells_n - at);
    if (n <= 0) return;
    std::fill(cells + at, cells + at + n, cell);
    mark(at, n);
    if (following_) log({Step::filled, uint16_t(at), uint16_t(n), cell});
}

void Video::move(int to, int from, int n) {
    if (to < 0 || from < 0 || to >= cells_n || from >= cells_n) return;
    // The larger index bounds both ranges; they may overlap, as in a scroll, hence memmove.
    n = std::min(n, cells_n - std::max(to, from));
    if (n <= 0) return;
    std::memmove(cells + to, cells + from, size_t(n) * sizeof *cells);
    mark(to, n);
    if (following_) log({Step::moved, uint16_t(to), uint16_t(n), uint16_t(from)});
}

void Video::write(int at, int n, const uint16_t *from) {
    if (at < 0 || at >= cells_n) return;
    n = std::min(n, cells_n - at);
    if (n <= 0) return;
    std::memcpy(cells + at, from, size_t(n) * sizeof *cells);
    mark(at, n);
    // The step carries no contents, so a reader must take them from `cells`, where later writes
    // may already show.
    if (following_) log({Step::written, uint16_t(at), uint16_t(n), 0});
}

} // namespace emu
