// The screen memory's record of what changed: the rows a display redraws,
// the writes line mode follows in order, and the screen kept from before the
// closing clear.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "devices/video.h"

namespace emu {
namespace {

constexpr uint16_t blank = 0x0720;

struct Range {
    int row, lo, hi;
    bool operator==(const Range &o) const { return row == o.row && lo == o.lo && hi == o.hi; }
};

std::vector<Range> take_rows(Video &v) {
    std::vector<Range> got;
    int lo, hi;
    for (int r = 0; r < Video::rows; ++r)
        if (v.take_row(r, &lo, &hi)) got.push_back({r, lo, hi});
    return got;
}

TEST(Video, EachWriteMarksTheColumnsItChanged) {
    const uint16_t src[3] = {0x0741, 0x0742, 0x0743};
    const struct {
        const char *what;
        std::function<void(Video &)> write;
        std::vector<Range> rows;
    } cases[] = {
        {"one cell", [](Video &v) { v.put(2 * 80 + 7, 0x0741); }, {{2, 7, 8}}},
        {"two cells of a row", [](Video &v) { v.put(83, 1), v.put(81, 1); }, {{1, 1, 4}}},
        {"a fill across rows",
         [](Video &v) { v.fill(78, 85, blank); },
         {{0, 78, 80}, {1, 0, 80}, {2, 0, 3}}},
        {"a fill past the end", [](Video &v) { v.fill(24 * 80 + 70, 500, blank); }, {{24, 70, 80}}},
        {"a move marks where it lands", [](Video &v) { v.move(0, 80, 80); }, {{0, 0, 80}}},
        {"cells copied in", [&](Video &v) { v.write(79, 3, src); }, {{0, 79, 80}, {1, 0, 2}}},
        {"a CPU's byte to an attribute",
         [](Video &v) { v.poke(2 * 161 + 1, 1, 0x1F); },
         {{2, 1, 2}}},
        {"a CPU's word across two cells", [](Video &v) { v.poke(3, 2, 0x4142); }, {{0, 1, 3}}},
        {"out of range: nothing",
         [](Video &v) { v.put(Video::cells_n, 1), v.poke(4000, 2, 0); },
         {}},
        {"the cursor alone marks no cell", [](Video &v) { v.set_cursor(5); }, {}},
    };
    for (auto &c : cases) {
        Video v{};
        v.clear(blank);
        take_rows(v);
        const uint64_t before = v.changes;
        c.write(v);
        EXPECT_EQ(take_rows(v), c.rows) << c.what;
        EXPECT_TRUE(take_rows(v).empty()) << c.what << ": taken once";
        EXPECT_EQ(v.changes != before, !c.rows.empty() || v.cursor == 5) << c.what;
    }
}

TEST(Video, ACpusStoresLandInTheCells) {
    Video v{};
    v.clear(blank);
    v.poke(0, 2, 0x1E41);    // a word: glyph and attribute
    v.poke(3, 1, 0x4F);      // the attribute of cell 1 alone
    v.poke(3998, 4, 0x0758); // the last cell, the rest beyond the screen
    EXPECT_EQ(v.cells[0], 0x1E41);
    EXPECT_EQ(v.cells[1], 0x4F20);
    EXPECT_EQ(v.cells[Video::cells_n - 1], 0x0758);
}

TEST(Video, StepsAreKeptInOrderOnlyWhileFollowed) {
    using S = Video::Step;
    Video v{};
    v.clear(blank);
    v.put(0, 0x0741); // before anyone follows: not kept
    v.follow(true);
    v.put(5, 0x0742);
    v.set_cursor(6);
    v.set_cursor(6);    // no move
    v.poke(12, 1, 'C'); // a CPU's two bytes to one cell are one glyph
    v.poke(13, 1, 0x1F);
    v.put(6, 0x0744); // the BIOS's two writes to one cell stay two
    v.put(6, 0x0745);
    v.move(0, 80, 1920);
    v.fill(1920, 80, blank);
    v.clear(0x0100);
    std::vector<S> got;
    ASSERT_TRUE(v.take_steps(got));
    const std::vector<S> want = {
        {S::glyph, 5, 1, 0x0742},     {S::cursor_to, 6, 0, 0},          {S::glyph, 6, 1, 0x1F43},
        {S::glyph, 6, 1, 0x0744},     {S::glyph, 6, 1, 0x0745},         {S::moved, 0, 1920, 80},
        {S::filled, 1920, 80, blank}, {S::powered_on, 0, 2000, 0x0100},
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
        EXPECT_EQ(got[i].at, want[i].at) << i;
        EXPECT_EQ(got[i].n, want[i].n) << i;
        EXPECT_EQ(got[i].cell, want[i].cell) << i;
    }
    EXPECT_TRUE(v.take_steps(got));
    EXPECT_TRUE(got.empty()) << "taken once";
    v.follow(false);
    v.put(1, 1);
    EXPECT_TRUE(v.take_steps(got));
    EXPECT_TRUE(got.empty());
}

TEST(Video, MoreStepsThanKeptSaysTheThreadIsLost) {
    Video v{};
    v.clear(blank);
    v.follow(true);
    for (size_t i = 0; i <= Video::max_steps; ++i)
        v.put(int(i % Video::cells_n), uint16_t(i));
    std::vector<Video::Step> got;
    EXPECT_FALSE(v.take_steps(got));
    EXPECT_EQ(got.size(), Video::max_steps);
    v.put(0, 1);
    EXPECT_TRUE(v.take_steps(got)) << "followed again from here";
    EXPECT_EQ(got.size(), 1u);
}

TEST(Video, ShownCountsGlyphsThroughEveryWrite) {
    Video v{};
    v.clear(blank);
    EXPECT_EQ(v.shown(), 0);
    v.put(0, 0x0741);
    v.poke(2, 1, 'B');
    v.put(0, 0x0700); // a null shows nothing
    EXPECT_EQ(v.shown(), 1);
    v.fill(100, 10, 0x0758);
    v.move(200, 100, 5);
    EXPECT_EQ(v.shown(), 16);
    v.put(200, blank);
    EXPECT_EQ(v.shown(), 15);
}

// The headless final screen: what was on screen before the program's
// closing clear, whether the clear comes at once or store by store.
TEST(LastScreen, KeepsTheScreenFromBeforeTheClear) {
    Video v{};
    v.clear(blank);
    LastScreen last;
    last.reset();
    v.put(0, 0x0741);
    last.look(v);
    v.put(1, 0x0742);
    last.look(v);
    for (int i = 0; i < Video::cells_n; ++i) // the clear, store by store
        v.poke(uint32_t(i * 2), 2, blank);
    last.look(v);
    ASSERT_TRUE(last.kept);
    EXPECT_EQ(last.or_else(v).cells[1], 0x0742);
    v.put(5, 0x0743); // the screen shows something again: that, not the kept one
    EXPECT_EQ(&last.or_else(v), &v);

    LastScreen at_once;
    at_once.reset();
    uint16_t next[Video::cells_n];
    std::fill(next, next + Video::cells_n, blank);
    at_once.before(v, next);
    v.fill(0, Video::cells_n, blank);
    ASSERT_TRUE(at_once.kept);
    EXPECT_EQ(at_once.or_else(v).cells[5], 0x0743);
    at_once.reset();
    at_once.before(v, next); // blank to blank keeps nothing
    EXPECT_FALSE(at_once.kept);
}

} // namespace
} // namespace emu
