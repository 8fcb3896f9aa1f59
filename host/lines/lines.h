// The board's connectors as the host makes them from the cabling: plugs,
// and the host endpoints opened before anything starts.
#pragma once

#include <memory>
#include <string>

#include "devices/board.h"
#include "host/lines/host_line.h"

struct pollfd;

namespace emu {

// Opens the host endpoint `where` for a cable kind (pty, tty, tcp, listen).
// `item` is the TOLVARN_BOARD item, for the message. Returns nullptr and
// sets `error` when it cannot be opened.
std::unique_ptr<HostLine> open_line(Cable kind, const std::string &where, const std::string &item,
                                    std::string &error);

// Puts on the board's channels what `config` cables them to: the host
// endpoints, opened now, and the plugs. They stay across the board's
// configure() (every boot) until its close_lines(). Returns an empty
// string, or a message naming the endpoint that could not be opened, with
// nothing left open then.
std::string open_lines(Board &board, const BoardConfig &config);

// A plug on each channel `config` plugs that has nothing on it: after the
// board's configure(), which unplugs what the cabling no longer names.
void plug_loopbacks(Board &board, const BoardConfig &config);

// What the board's connectors give worth waiting on, as poll() takes it.
int line_pollfds(const Board &board, pollfd *fds, int max);

// The host endpoint on a channel, or null when there is none.
HostLine *host_line(const Board &board, int port);

} // namespace emu
