// A headless emulated PC, for the tests, the fuzz targets and the benchmarks:
// the virtual clock, every port access traced, no terminal, no interpreter.
#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/machine.h"

namespace headless {

// Boots the PC with these board switches and cabling, its DOS's files in
// `cwd`; the run is given up once the virtual clock passes `time_limit`.
// Returns what is wrong with `board`, or an empty string.
inline std::string boot(const std::string &board, const std::string &cwd, int64_t time_limit) {
    using namespace emu;
    pc.virtual_time = true;
    pc.trace_ports = true;
    pc.terminal = nullptr;
    pc.time_limit = time_limit;
    pc.dos = Dos{};
    pc.dos.cwd = cwd;
    pc.dos.interpreter = Interpreter::none;
    pc.start_cell = 0x0720;
    pc.board_config = BoardConfig{};
    std::string error = parse_board(board, pc.board_config);
    pc.boot();
    return error;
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
