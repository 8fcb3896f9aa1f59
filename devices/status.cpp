#include "devices/status.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>

namespace emu {

namespace {

// The far end of a connected socket, as ADDRESS:PORT.
std::string peer_name(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa.ss_family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        auto *in = reinterpret_cast<sockaddr_in6 *>(&sa);
        inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// The line's endpoint, left out from its start when it has to be shorter
// than it is (a path's last parts tell it best).
std::string shortened(const std::string &where, size_t cut) {
    if (cut == 0) return where;
    if (cut + 3 >= where.size()) return "...";
    return "..." + where.substr(cut + 3);
}

std::string cable_text(const Board &board, int port, size_t cut) {
    const Line *line = board.line(port);
    switch (board.config().cable[port]) {
    case Cable::loopback: return "loopback plug";
    case Cable::none: return "no cable";
    default: break;
    }
    if (!line) return "no line";
    const bool peer = line->peer();
    const std::string where = shortened(line->where(), cut);
    switch (line->kind()) {
    case Cable::pty: return "pty:" + where + (peer ? " peer open" : " no peer");
    case Cable::tty: return "tty:" + where + (peer ? " open" : " gone");
    case Cable::tcp:
        switch (line->state()) {
        case PeerState::there: return "tcp:" + where + " connected";
        case PeerState::calling: return "tcp:" + where + " calling";
        default: return "tcp:" + where + " waiting to call again";
        }
    case Cable::listen:
        return "listen:" + where + (peer ? " peer " + peer_name(line->data_fd()) : " no peer");
    default: return "";
    }
}

// The bit rate the generator makes, to the nearest bit/s (the chip cannot
// make most standard rates exactly: 115200 comes out as 117029).
std::string rate_text(const Z8530 &chip, int ch) {
    const uint8_t wr14 = chip.wr(ch, 14);
    if ((wr14 & 3) != 3 || (chip.wr(ch, 11) & 0x18) != 0x10) return "no clock";
    static constexpr uint32_t mode[4] = {1, 16, 32, 64};
    const uint64_t div =
        2ull * mode[chip.wr(ch, 4) >> 6] * ((chip.wr(ch, 12) | uint32_t(chip.wr(ch, 13)) << 8) + 2);
    return std::to_string((Z8530::pclk + div / 2) / div) + " bit/s";
}

std::string framing_text(const Framing &f) {
    static constexpr const char *stops[] = {"", "", "1", "1.5", "2"};
    return std::to_string(f.data_bits) + "NOE"[f.parity] + stops[f.stop_halves];
}

const char *on(bool b) {
    return b ? "on" : "off";
}

} // namespace

int active_port(const Board &board) {
    for (int port = 0; port < 4; ++port) {
        const Z8530 &chip = board.chip(port);
        const int ch = Board::channel(port);
        if ((chip.wr(ch, 5) & 0x08) || (chip.wr(ch, 3) & 0x01)) return port;
    }
    return -1;
}

std::string line_status(const Board &board, int port, bool capture, int width) {
    if (!board.config().present) return "no serial board";
    if (port < 0) return "no channel in use";
    const Z8530 &chip = board.chip(port);
    const int ch = Board::channel(port);
    char pins[64];
    std::snprintf(pins, sizeof pins, "RTS %s DTR %s CTS %s DCD %s", on(chip.rts(ch)),
                  on(chip.dtr(ch)), on(chip.cts(ch)), on(chip.dcd(ch)));
    const std::string rest = " | " + rate_text(chip, ch) + " " + framing_text(chip.tx_framing(ch)) +
                             " | " + pins + " | log " + on(capture);
    const std::string head = "port " + std::to_string(port) + " ";
    std::string text = head + cable_text(board, port, 0) + rest;
    if (width > 0 && text.size() > size_t(width))
        text = head + cable_text(board, port, text.size() - size_t(width)) + rest;
    return text;
}

int transmit_buffer(const Board &board) {
    const int port = active_port(board);
    if (port < 0) return -1;
    return board.chip(port).tx_buffer_empty(Board::channel(port)) ? 1 : 0;
}

} // namespace emu
