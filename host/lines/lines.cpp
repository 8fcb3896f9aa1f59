/*
 * Turns a board's cabling into connectors and gives the host's wait loop a view of them. Opening
 * works channel by channel: each endpoint is built for its cable kind, opened, and handed to the
 * board, which owns it from then on. The first endpoint that fails undoes those before it, so the
 * cabling comes up whole or not at all. The lookups at the end work on what the board holds and
 * keep no state here.
 */
#include "host/lines/lines.h"

#include <poll.h>

#include "host/lines/listen.h"
#include "host/lines/plug.h"
#include "host/lines/pty.h"
#include "host/lines/tcp.h"
#include "host/lines/tty.h"
#include "host/wiring.h"

namespace emu {

std::unique_ptr<HostLine> open_line(Cable kind, const std::string &where, const std::string &item,
                                    std::string &error) {
    std::unique_ptr<HostLine> line;
    switch (kind) {
    case Cable::pty: line = std::make_unique<PtyLine>(where); break;
    case Cable::tty: line = std::make_unique<TtyLine>(where); break;
    case Cable::tcp: line = std::make_unique<TcpLine>(where); break;
    case Cable::listen: line = std::make_unique<ListenLine>(where); break;
    default: error = "TOLVARN_BOARD: '" + item + "' is not a host endpoint"; return nullptr;
    }
    // When open() fails, the return destroys `line`, and its destructor closes any descriptor
    // open() had already got.
    std::string why;
    if (line->open(why)) return line;
    // A device another program holds is written right: it is the holder to end.
    error = "TOLVARN_BOARD: cannot open '" + item + "': " + why +
            (line->locked() ? "" : std::string("; write ") + line->how());
    return nullptr;
}

std::string open_lines(Board &board, const BoardConfig &config) {
    // Old lines go first, so an endpoint named again, such as a listening port, is not still held
    // by its predecessor.
    board.close_lines();
    for (int port = 0; port < 4; ++port) {
        Cable kind = config.cable[port];
        if (kind == Cable::loopback || kind == Cable::none) continue;
        // Indexed by the Cable value, so the order must match the enum.
        static const char *names[] = {"loopback", "none", "pty", "tty", "tcp", "listen"};
        // Port 2 listening on 7000 gives "port2=listen:7000".
        std::string item =
            "port" + std::to_string(port) + "=" + names[(int)kind] + ":" + config.where[port];
        std::string error;
        std::unique_ptr<HostLine> line = open_line(kind, config.where[port], clipped(item), error);
        if (!line) {
            board.close_lines(); // no link of an earlier channel left behind
            return error;
        }
        board.connect(port, std::move(line));
    }
    plug_loopbacks(board, config);
    return "";
}

void plug_loopbacks(Board &board, const BoardConfig &config) {
    // A channel that already has a connector keeps it, so calling this again is harmless.
    for (int port = 0; port < 4; ++port)
        if (config.cable[port] == Cable::loopback && !board.connector(port))
            board.connect(port, std::make_unique<LoopbackPlug>());
}

int line_pollfds(const Board &board, pollfd *fds, int max) {
    WaitHandle handles[4];
    // Capped by both the caller's room and the local array; only the first n entries of `fds` are
    // filled.
    int n = board.wait_handles(handles, std::min(max, 4));
    for (int i = 0; i < n; ++i)
        fds[i] = pollfd{
            handles[i].handle,
            (short)((handles[i].readable ? POLLIN : 0) | (handles[i].writable ? POLLOUT : 0)), 0};
    return n;
}

HostLine *host_line(const Board &board, int port) {
    Connector *k = board.connector(port);
    if (!k) return nullptr;
    // The kind vouches for the downcast: a loopback plug is a Connector but no HostLine. A new
    // endpoint kind must be listed here too, or it comes back as null.
    switch (k->kind()) {
    case Cable::pty:
    case Cable::tty:
    case Cable::tcp:
    case Cable::listen: return static_cast<HostLine *>(k);
    default: return nullptr;
    }
}

} // namespace emu
