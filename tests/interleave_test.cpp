// A character arriving at every platform call inside each main-path write:
// the write and the received character must each end up where they belong.
// Built twice: against the program, where every position must pass, and
// against a build without the hold-off, where some must fail.
#include "tests/scenario.h"

using namespace scenario;

namespace {

// What must hold of the screen seen at the end, whenever the character came.
using Check = std::function<bool(const Video &)>;

struct Write {
    const char *name;
    std::function<void()> setup; // schedules the write
    int64_t from;                // the sweep starts at the first call after this time
    Check done;                  // true once the write is complete: the sweep ends there
    int64_t look;                // when the screen is looked at
    Check check;
    bool second = true; // whether 'S' follows, to show where the pane's cursor went
};

bool frame_intact(const Video &v, uint8_t separator = cyan) {
    for (int x = 1; x <= 80; ++x) {
        if (attr(x, 1, v) != cyan || attr(x, 23, v) != cyan) return false;
        if (ch(x, 16, v) != (x == 1 ? 0xC3 : x == 80 ? 0xB4 : 0xC4)) return false;
        if (attr(x, 16, v) != (x == 1 || x == 80 ? cyan : separator)) return false;
    }
    for (int y = 2; y <= 22; ++y)
        if (y != 16 && (ch(1, y, v) != 0xB3 || ch(80, y, v) != 0xB3)) return false;
    return row(1, 1, 80, v).find("TOLVARN     v1.0") == 12 &&
           row(23, 4, 67, v) == "Alt X  eXit      Alt D  Dos Shell     Alt T  TX/RX    Alt L  Log";
}

// The received 'R' at the receive pane's top-left in light red, the second
// received 'S' after it, and nothing else in the receive pane. Before the
// frame is drawn, 'R' may have come early enough for its clear to wipe it;
// the pane's cursor has moved on all the same.
bool received_in_place(const Video &v, bool r_may_be_cleared = false) {
    bool cleared = r_may_be_cleared && ch(2, 2, v) == ' ';
    if (!cleared && (ch(2, 2, v) != 'R' || attr(2, 2, v) != light_red)) return false;
    if (ch(3, 2, v) != 'S' || attr(3, 2, v) != light_red) return false;
    for (int y = 2; y <= 15; ++y)
        for (int c = (y == 2 ? 4 : 2); c <= 79; ++c)
            if (ch(c, y, v) != ' ') return false;
    return true;
}

// The transmit pane holds exactly `echo` from its top-left.
bool echo_in_place(const Video &v, const std::string &echo) {
    std::string want = echo + std::string(78 - echo.size(), ' ');
    if (row(17, 2, 79, v) != want) return false;
    for (int y = 18; y <= 22; ++y)
        if (row(y, 2, 79, v) != std::string(78, ' ')) return false;
    return true;
}

// How many calls after `from` the write takes to complete.
int length(const Write &w) {
    fresh("port0=none");
    w.setup();
    int calls = -1;
    uint64_t start = 0;
    std::function<void()> *probe = repeating();
    *probe = [&, probe] {
        if (w.done(pc.video))
            calls = (int)(pc.calls - start);
        else
            pc.at_call(pc.calls + 1, *probe);
    };
    pc.at(w.from, [&, probe] {
        start = pc.calls;
        (*probe)();
    });
    quit_at(w.look + 1 * ms);
    EXPECT_EQ(run("300 5 0 9600 n 8 1"), Outcome::exited);
    return calls;
}

// Runs the write with 'R' arriving at the `n`-th call after `from`, and 'S' well after.
bool survives(const Write &w, int n) {
    fresh("port0=none");
    w.setup();
    pc.at(w.from, [n] { pc.at_call(pc.calls + (uint64_t)n, [] { pc.board.arrive(0, 'R'); }); });
    if (w.second) pc.at(w.look - 5 * ms, [] { pc.board.arrive(0, 'S'); });
    snapshot_at(w.look);
    quit_at(w.look + 1 * ms);
    if (run("300 5 0 9600 n 8 1") != Outcome::exited) return false;
    return w.check(snap);
}

std::vector<Write> writes() {
    return {
        // From the start: the summary, the attach, then "BASEADDR= 302" through DOS.
        // From the start: the summary, the attach, then "BASEADDR= 302" through
        // DOS, which lets interrupts in between characters. A character taken
        // before the line is printed moves the cursor it prints at, but the
        // line itself must come out whole.
        {"BASEADDR line", [] {}, 0,
         [](const Video &v) { return row(2, 1, 80, v).find("302") != std::string::npos; }, 450 * ms,
         [](const Video &v) { return row(2, 1, 80, v).find("BASEADDR= 302") != std::string::npos; },
         false},
        {"frame", [] {}, 500 * ms, [](const Video &v) { return ch(80, 23, v) == 0xD9; }, ready,
         [](const Video &v) {
             return frame_intact(v) && received_in_place(v, true) && echo_in_place(v, "");
         }},
        {"echo", [] { type_at(ready, "ab"); }, ready,
         [](const Video &v) { return ch(3, 17, v) == 'b'; }, ready + 20 * ms,
         [](const Video &v) {
             return frame_intact(v) && received_in_place(v) && echo_in_place(v, "ab");
         }},
        {"indicator", [] { keys_at(ready, {alt('t')}); }, ready,
         [](const Video &v) { return attr(79, 16, v) == light_red; }, ready + 20 * ms,
         [](const Video &v) {
             return frame_intact(v, light_red) && received_in_place(v) &&
                    echo_in_place(v, std::string(1, '\0'));
         }},
        {"log label", [] { keys_at(ready, {alt('l')}); }, ready,
         [](const Video &v) { return row(23, 69, 71, v) == "ON "; }, ready + 20 * ms,
         [](const Video &v) {
             return frame_intact(v) && received_in_place(v) &&
                    echo_in_place(v, std::string(1, '\0')) && row(23, 69, 71, v) == "ON " &&
                    attr(69, 23, v) == cyan;
         }},
    };
}

TEST(Interleaving, CharacterAtEveryCallOfEachMainPathWrite) {
    for (const Write &w : writes()) {
        int calls = length(w);
        ASSERT_GT(calls, 0) << w.name << " never completes";
        int bad = 0, first_bad = -1;
        for (int n = 0; n <= calls; ++n)
            if (!survives(w, n)) {
                if (first_bad < 0) first_bad = n;
                ++bad;
            }
#ifdef WITHOUT_HOLD_OFF
        EXPECT_GT(bad, 0) << w.name << ": without the hold-off some arrival must break it";
#else
        EXPECT_EQ(bad, 0) << w.name << ": first broken by an arrival at call " << first_bad;
#endif
    }
}

} // namespace
