// What the user's terminal shows of the board beside the PC's screen: the
// line of the channel in use, the rate and framing its registers give, its
// pins and whether the capture runs.
#pragma once

#include <cstdint>
#include <string>

#include "devices/board.h"

namespace emu {

// The channel the program uses: the first whose transmitter or receiver it
// has enabled; -1 while it has enabled none.
int active_port(const Board &board);

// The status line of `port`, e.g. "port 0 pty:/tmp/ttyS0 peer open | 9600
// bit/s 8N1 | RTS on DTR off CTS on DCD on | log off".
// Given a `width`, the line's endpoint is shortened from its start to make
// the text fit, as far as it can.
std::string line_status(const Board &board, int port, bool capture, int width = 0);

// The transmit buffer of the channel in use: -1 when no channel is in use,
// 1 when it is empty (the next key's character can be taken), 0 when full.
int transmit_buffer(const Board &board);

} // namespace emu
