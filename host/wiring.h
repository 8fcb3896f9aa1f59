// How the user sets the emulated board's switches and cables its channels:
// the TOLVARN_BOARD words.
#pragma once

#include <cstdint>
#include <string>

#include "devices/board.h"

namespace emu {

// Reads the board's switches and cabling from words like "base=300 irq=5
// port1=pty:/tmp/ttyS0". Returns an empty string when they are good, else a message
// that names the bad item and how to write it.
std::string parse_board(const std::string &text, BoardConfig &config);

// An item as a message quotes it: its first 40 characters and "...", so that a
// runaway one (a 100,000-digit number) does not flood the terminal.
std::string clipped(const std::string &item);

// When the board check found no board at `typed_base` although the emulated
// board is there, elsewhere: a line saying so and how to set TOLVARN_BOARD
// (`wiring`, null when unset) to put it where the arguments look, its other
// items kept. Empty when the board is left out on purpose (base=none) or
// cannot sit at that address (past 3F8, or over the PC's own devices).
std::string board_hint(const char *wiring, const BoardConfig &config, uint16_t typed_base,
                       int typed_irq);

} // namespace emu
