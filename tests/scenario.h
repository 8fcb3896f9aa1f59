// Drives the emulated PC headless: a fresh machine, scripted keys and line
// bytes on the virtual clock, then the screen, ports, line and files read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/bridge.h"
#include "platform/linux/machine.h"
#include "tests/headless.h"

namespace scenario {

using namespace emu;

constexpr int64_t ms = 1'000'000;
constexpr int64_t us = 1'000;
// When the frame is up and the keyboard loop runs: after the 500 ms wait.
constexpr int64_t ready = 600 * ms;

// Attributes as the program draws them on the default black background.
constexpr uint8_t cyan = 0x03, grey = 0x07, light_red = 0x0C, light_green = 0x0A;

inline std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ')
            ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// A directory of this test run's own for the emulated DOS's files.
inline std::string scratch_dir() {
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/tolvarn-test-XXXXXX";
        dir = mkdtemp(name) ? name : "/tmp";
    }
    return dir;
}

// Actions that schedule themselves again live here until the next fresh machine.
inline std::vector<std::unique_ptr<std::function<void()>>> repeating_actions;
inline std::function<void()> *repeating() {
    repeating_actions.push_back(std::make_unique<std::function<void()>>());
    return repeating_actions.back().get();
}

// A machine just booted: default board (base 300, IRQ 5, every line looped
// back), virtual clock, ports traced, no terminal.
inline void fresh(const std::string &board = "") {
    EXPECT_EQ(headless::boot(board, scratch_dir(), 120'000 * ms), "");
    repeating_actions.clear();
}

inline uint16_t key_of(char c) {
    return (uint16_t)(uint8_t)c;
}
inline uint16_t alt(char letter) {
    return (uint16_t)(alt_scan(letter) << 8);
}
inline uint16_t extended(uint8_t scan) {
    return (uint16_t)(scan << 8);
}

// Keys typed at `when`, as fast as the BIOS buffer takes them.
inline void keys_at(int64_t when, std::vector<uint16_t> keys) {
    pc.at(when, [keys] {
        for (uint16_t k : keys)
            pc.typeahead.push_back(k);
    });
}
inline void type_at(int64_t when, const std::string &text) {
    std::vector<uint16_t> keys;
    for (char c : text)
        keys.push_back(key_of(c));
    keys_at(when, keys);
}
inline void quit_at(int64_t when) {
    keys_at(when, {alt('x')});
}

// Line bytes arriving for a port at `when`, at the programmed rate.
inline void receive_at(int64_t when, int port, const std::string &bytes, uint8_t errors = 0) {
    pc.at(when,
          [=] { pc.board.feed(port, std::vector<uint8_t>(bytes.begin(), bytes.end()), errors); });
}

// Runs `action` at the first platform call from `from` on at which the
// master 8259 holds IRQ 5 off: inside a main-path write.
inline void when_held_off(int64_t from, std::function<void()> action) {
    std::function<void()> *poll = repeating();
    *poll = [poll, action] {
        if (pc.pic.mask(false) & 0x20)
            action();
        else
            pc.at_call(pc.calls + 1, *poll);
    };
    pc.at(from, *poll);
}

// A run that asks the PC for something it does not serve fails the test.
inline Outcome run(const std::string &args) {
    Outcome how = pc.run(words(args));
    EXPECT_EQ(pc.unserved_calls, std::vector<std::string>{}) << "the PC does not serve these";
    return how;
}

// Screen, 1-based as the program sees it: the live one, or one saved by snapshot_at.
inline Video snap;
inline void snapshot_at(int64_t when) {
    pc.at(when, [] { snap = pc.video; });
}
inline uint16_t cell(int x, int y, const Video &v = pc.video) {
    return v.cells[(y - 1) * 80 + (x - 1)];
}
inline uint8_t ch(int x, int y, const Video &v = pc.video) {
    return (uint8_t)cell(x, y, v);
}
inline uint8_t attr(int x, int y, const Video &v = pc.video) {
    return (uint8_t)(cell(x, y, v) >> 8);
}
inline std::string row(int y, int from = 1, int to = 80, const Video &v = pc.video) {
    std::string s;
    for (int x = from; x <= to; ++x)
        s += (char)ch(x, y, v);
    return s;
}
// The cursor as (column, row).
inline std::pair<int, int> cursor(const Video &v = pc.video) {
    return {v.cursor % 80 + 1, v.cursor / 80 + 1};
}
// The screen as text: rows with trailing blanks dropped, up to the last non-empty row.
inline std::string text(const Video &v = pc.video) {
    return headless::screen_text(v);
}

// Bytes the line carried away from a port.
inline std::string sent(int port) {
    std::string s;
    for (auto &b : pc.board.sent(port))
        s += (char)b.byte;
    return s;
}

inline int beeps(int hz = 800) {
    int n = 0;
    for (auto &e : pc.speaker)
        n += e.hz == hz;
    return n;
}

// A file's bytes, as the emulated DOS left them.
inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

using headless::records;

// Accesses to the board's ports only, in order.
inline std::vector<PortAccess> board_trace(uint16_t base = 0x300) {
    std::vector<PortAccess> out;
    for (auto &a : pc.trace)
        if ((uint16_t)(a.port - base) < 8) out.push_back(a);
    return out;
}

// Programs a channel to receive at 9600 bit/s 8N1 with its receive interrupt
// on, as a driver of the test's own would: through the CPU's ports, or behind
// the CPU's back (another bus master) when `as_cpu` is false.
inline void program_channel(uint16_t control, bool as_cpu = true) {
    static const uint8_t steps[][2] = {{9, 0xC0},  {1, 0x10},  {3, 0xC1}, {4, 0x04}, {5, 0x68},
                                       {11, 0x50}, {12, 0xFE}, {13, 0},   {14, 3},   {9, 0x08}};
    for (auto &step : steps)
        for (uint8_t b : step)
            as_cpu ? io_out(control, b) : pc.board.write(control, b, pc.now);
}

// The frame as its row table gives it, built here cell by cell.
inline std::string frame_row(int y) {
    auto rep = [](char c, int n) { return std::string((size_t)n, c); };
    const char h = (char)0xC4, v = (char)0xB3;
    if (y == 1)
        return "\xDA" + rep(h, 9) + "  TOLVARN" + rep(' ', 5) + "v1.0  " + rep(h, 49) + "\xBF";
    if (y == 16) return "\xC3" + rep(h, 78) + "\xB4";
    if (y == 23)
        return std::string("\xC0") + h +
               " Alt X  eXit      Alt D  Dos Shell     Alt T  TX/RX    Alt L  Log " + rep(h, 11) +
               "\xD9";
    if (y <= 22) return v + rep(' ', 78) + v;
    return rep(' ', 80);
}

inline PortAccess wr(uint16_t port, uint8_t v) {
    return PortAccess{0, 0, port, v, true};
}
inline PortAccess rd(uint16_t port, uint8_t v) {
    return PortAccess{0, 0, port, v, false};
}

} // namespace scenario
