// What the fuzz targets share: a fresh emulated PC, the screen read back as
// text, and a failure that libFuzzer records with the input that caused it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fail.h"
#include "platform/linux/machine.h"
#include "tests/headless.h"

// Each target is one file, so this is defined once per program. The default
// quarantine of freed blocks grows to hundreds of MB over a long run and
// slows the fuzzer down tenfold; a small one still catches a use soon after
// a free, which is where such a fault would be here.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=16";
}

namespace fuzz {

using namespace emu;

constexpr int64_t ms = 1'000'000;
constexpr int64_t us = 1'000;

// A directory of this process's own for the emulated DOS's files, removed
// with what the program wrote there when the process ends.
inline const std::string &scratch_dir() {
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/tolvarn-fuzz-XXXXXX";
        if (!mkdtemp(name)) fail("no scratch directory in /tmp");
        dir = name;
        std::atexit([] {
            std::remove((dir + "/LOGFILE.TXT").c_str());
            std::remove(dir.c_str());
        });
    }
    return dir;
}

// A machine just booted with this board, headless on the virtual clock,
// with every port access traced.
inline void fresh(const std::string &board) {
    std::string error = headless::boot(board, scratch_dir(), 600'000 * ms);
    if (!error.empty()) fail("board '%s': %s", board.c_str(), error.c_str());
}

using headless::records;

inline uint16_t cell(const Video &v, int x, int y) {
    return v.cells[(y - 1) * Video::cols + (x - 1)];
}

inline std::string text(const Video &v) {
    return headless::screen_text(v);
}

// Bytes made printable for a failure message.
inline std::string shown(const std::string &s) {
    std::string out;
    char hex[8];
    for (unsigned char c : s)
        if (c >= ' ' && c < 0x7F && c != '\\') {
            out += (char)c;
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    return out;
}

} // namespace fuzz
