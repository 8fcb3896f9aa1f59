// The emulated PC's colour text screen.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace emu {

// Colour text screen at B800:0000: 80 x 25 cells, character in the low byte,
// attribute in the high byte (bits 0-3 foreground, 4-6 background, 7 blink).
//
// The cells are read by anyone and written only through the calls below,
// which keep what changed: per row the columns written since the display last
// took them, a counter, and, while a reader follows them (line mode), the
// writes in order.
struct Video {
    static constexpr int cols = 80, rows = 25, cells_n = cols * rows;
    uint16_t cells[cells_n];
    int cursor = 0;       // cell index of the hardware cursor
    uint64_t changes = 0; // bumped on every change, so a display redraws only when needed

    // One write, in order. A glyph step carries the cell as written; a
    // filled or moved step can be replayed from its fields; a written step
    // (cells copied in) says only where; powered_on is the machine's start,
    // every cell `cell`, which no display shows as a change.
    struct Step {
        enum Kind : uint8_t { glyph, cursor_to, filled, moved, written, powered_on } kind;
        uint16_t at, n, cell; // moved: to `at` from `cell`
    };
    // Beyond this many steps unread the reader is told it lost the thread.
    static constexpr size_t max_steps = 1 << 16;

    void put(int at, uint16_t cell, bool merge = false) {
        if (at < 0 || at >= cells_n) return;
        if (shown_ >= 0) shown_ += visible(cell) - visible(cells[at]);
        cells[at] = cell;
        const int r = at / cols, c = at - r * cols;
        if (c < lo_[r]) lo_[r] = uint8_t(c);
        if (c >= hi_[r]) hi_[r] = uint8_t(c + 1);
        ++changes;
        if (following_) follow_put(at, cell, merge); // last: the usual put needs no frame
    }
    void set_cursor(int at) {
        if (at < 0 || at >= cells_n || at == cursor) return;
        cursor = at;
        ++changes;
        if (following_) log({Step::cursor_to, uint16_t(at), 0, 0});
    }
    void fill(int at, int n, uint16_t cell);
    void move(int to, int from, int n);
    void write(int at, int n, const uint16_t *from);
    // A CPU's store of `size` bytes at `offset` from B800:0000.
    void poke(uint32_t offset, int size, uint64_t value) {
        while (size > 0 && offset < sizeof cells) {
            uint16_t cell = cells[offset / 2];
            const int at = int(offset / 2);
            if (!(offset & 1) && size >= 2) { // a whole cell, as most stores are
                cell = uint16_t(value);
                value >>= 16;
                size -= 2;
                offset += 2;
            } else {
                cell = offset & 1 ? uint16_t((cell & 0x00FF) | (value & 0xFF) << 8)
                                  : uint16_t((cell & 0xFF00) | (value & 0xFF));
                value >>= 8;
                --size;
                ++offset;
            }
            put(at, cell, true);
        }
    }
    // The screen as the machine starts: every cell, the cursor home.
    void clear(uint16_t cell) {
        const bool was = following_;
        following_ = false;
        fill(0, cells_n, cell);
        following_ = was;
        cursor = 0;
        if (following_) log({Step::powered_on, 0, uint16_t(cells_n), cell});
    }

    // The columns [lo, hi) of `row` written since the last take; false when none.
    bool take_row(int row, int *lo, int *hi) {
        if (hi_[row] == 0) return false;
        *lo = lo_[row];
        *hi = hi_[row];
        lo_[row] = cols;
        hi_[row] = 0;
        return true;
    }

    // Steps are kept from now on (cleared), or no more.
    void follow(bool on) {
        following_ = on;
        steps_.clear();
        steps_lost_ = false;
    }
    bool following() const { return following_; }
    // The steps since the last take, into `into` (its old contents gone);
    // false when more came than are kept.
    bool take_steps(std::vector<Step> &into) {
        into.swap(steps_);
        steps_.clear();
        const bool whole = !steps_lost_;
        steps_lost_ = false;
        return whole;
    }

    // Cells showing a glyph (not a blank, not a null).
    int shown() const;
    // Whether every cell shows nothing (a blank or a null, in any colour).
    static bool blank(const uint16_t *cells) {
        for (int i = 0; i < cells_n; ++i)
            if (visible(cells[i])) return false;
        return true;
    }
    static int visible(uint16_t cell) { return (cell & 0xFF) != ' ' && (cell & 0xFF) != 0; }

  private:
    uint8_t lo_[rows] = {}, hi_[rows] = {};
    mutable int shown_ = -1; // -1: to be counted
    bool following_ = false, steps_lost_ = false;
    std::vector<Step> steps_;
    [[gnu::noinline]] void follow_put(int at, uint16_t cell, bool merge) {
        // a CPU's byte writes to one cell are one glyph
        if (merge && !steps_.empty() && steps_.back().kind == Step::glyph && steps_.back().at == at)
            steps_.back().cell = cell;
        else
            log({Step::glyph, uint16_t(at), 1, cell});
    }
    [[gnu::noinline]] void log(Step s) {
        if (steps_.size() < max_steps)
            steps_.push_back(s);
        else
            steps_lost_ = true;
    }
    void mark(int at, int n);
    int count_shown(int at, int n) const;
};

// The screen as it was before it was last cleared whole: a program clears
// it as it ends, and this is what the user saw last.
struct LastScreen {
    bool kept = false;
    Video video;
    // Called as `now` is about to become `next` at once.
    void before(const Video &now, const uint16_t *next) {
        if (!Video::blank(next) || now.shown() == 0) return;
        std::memcpy(video.cells, now.cells, sizeof video.cells);
        video.cursor = now.cursor;
        kept = true;
    }
    // Where the screen changes cell by cell (a CPU's stores), it is looked
    // at now and then: the last look that showed something is what the user
    // saw before a clear.
    void look(const Video &now) {
        if (now.changes == looked_) return;
        looked_ = now.changes;
        if (now.shown() > 0) {
            std::memcpy(seen_, now.cells, sizeof seen_);
            seen_cursor_ = now.cursor;
            seen_shown_ = true;
        } else if (seen_shown_) {
            std::memcpy(video.cells, seen_, sizeof seen_);
            video.cursor = seen_cursor_;
            kept = true;
            seen_shown_ = false;
        }
    }
    void reset() {
        kept = seen_shown_ = false;
        looked_ = ~uint64_t(0);
    }
    const Video &or_else(const Video &now) const { return kept && now.shown() == 0 ? video : now; }

  private:
    uint16_t seen_[Video::cells_n];
    int seen_cursor_ = 0;
    bool seen_shown_ = false;
    uint64_t looked_ = ~uint64_t(0);
};

} // namespace emu
