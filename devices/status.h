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
// bit/s 8N1 | RTS on DTR off CTS on DCD on | overrun 3 | log off", the
// receiver's counts there only when not zero. Given a `width`, the labels
// shorten and the least useful fields go until the text fits; only when the
// endpoint alone leaves too little room is it shortened from its start.
std::string line_status(const Board &board, int port, bool capture, int width = 0);

// The transmit buffer of the channel in use: -1 when no channel is in use,
// 1 when it is empty (the next key's character can be taken), 0 when full.
int transmit_buffer(const Board &board);

// What the receiver of `port` met on the line, e.g. "overrun 12 framing 1";
// empty when nothing went wrong (or no channel is in use).
std::string line_faults(const Board &board, int port);

} // namespace emu
