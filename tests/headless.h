// A headless emulated PC, for the tests, the fuzz targets and the benchmarks:
// the virtual clock, every port access traced, no terminal, no interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/wiring.h"
#include "platform/linux/machine.h"

namespace headless {

// Boots the PC with these board switches and cabling, its DOS's files in
// `cwd`; the run is given up once the virtual clock passes `time_limit`.
// Returns what is wrong with `board`, or an empty string.
inline std::string boot(const std::string &board, const std::string &cwd, int64_t time_limit) {
    using namespace emu;
    pc.virtual_time = true;
    pc.trace_ports = true;
    pc.record_speaker = true;
    pc.terminal = nullptr;
    pc.time_limit = time_limit;
    pc.dos = Dos{};
    pc.heap_limit = 60000;
    pc.dos.cwd = cwd;
    pc.dos.interpreter = Interpreter::none;
    pc.start_cell = 0x0720;
    pc.board_config = BoardConfig{};
    std::string error = parse_board(board, pc.board_config);
    pc.boot();
    return error;
}

// The command interpreter as a test's stand-in: it runs `ns` of emulated
// time, then returns `code`; running a program (DOS free), or at its prompt
// (inside DOS, which calls INT 28h as it polls the keyboard).
inline void stand_in(emu::Machine &m, int64_t ns, int code = 0, bool at_prompt = false) {
    m.dos.child = true;
    m.dos.child_ns = ns;
    m.dos.child_code = code;
    m.dos.child_at_prompt = at_prompt;
}

// What the program prints when it is not given seven arguments.
inline constexpr char usage_text[] =
    "TOLVARN  v1.1\n"
    "\n"
    "Use:  TOLVARN <baseaddr> <irq> <port> <baud> <par> <bit> <stop>\n"
    "\n"
    "<baseaddr> = base address of SCC board  (dip-switch) in HEX\n"
    "<irq> = <5|6|7|9|10|11|12|15>\n"
    "<port> = <0|1|2|3>\n"
    "<baud> from 38 to 1228800 bit/s [auto rounding]\n"
    "<par> = <n|e|o>\n"
    "<bit> =<5|6|7|8>\n"
    "<stop> = <1|2>";

// The screen as text: each row without its trailing blanks (and NULs), up to
// the last row that holds something.
inline std::string screen_text(const emu::Video &v) {
    std::vector<std::string> rows;
    for (int y = 0; y < emu::Video::rows; ++y) {
        std::string r;
        for (int x = 0; x < emu::Video::cols; ++x)
            r += (char)(uint8_t)v.cells[y * emu::Video::cols + x];
        while (!r.empty() && (r.back() == ' ' || r.back() == 0))
            r.pop_back();
        rows.push_back(r);
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i)
        out += (i ? "\n" : "") + rows[i];
    return out;
}

// What the receive log holds for these received characters: CR gives CR CR
// LF, LF gives CR LF, every other byte itself.
inline std::string records(const std::string &received) {
    std::string out;
    for (char c : received)
        out += c == '\r'   ? std::string("\r\r\n")
               : c == '\n' ? std::string("\r\n")
                           : std::string(1, c);
    return out;
}

} // namespace headless
