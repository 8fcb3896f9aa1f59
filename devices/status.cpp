#include "devices/status.h"

#include <cstdio>

namespace emu {

namespace {

// The line's endpoint, left out from its start when it has to be shorter
// than it is (a path's last parts tell it best).
std::string shortened(const std::string &where, size_t cut) {
    if (cut == 0) return where;
    if (cut + 3 >= where.size()) return "...";
    return "..." + where.substr(cut + 3);
}

// How much a line too long for its row gives up, one step after the other,
// the least useful first; the endpoint itself is cut only past the last.
enum Squeeze {
    full,
    no_unit,      // "9600 bit/s" -> "9600"
    compact_pins, // "RTS on DTR off" -> "RTS+ DTR-"
    short_states, // "peer open" -> "peer", "waiting to call again" -> "waiting"
    short_counts, // "overrun 3" -> "ovr 3"
    tight_bars,   // " | " -> "|"
    no_pins,      //
    no_port,      // "port 0 " dropped
    no_log,       // "log off" dropped
    squeezed_most = no_log,
};

std::string cable_text(const Board &board, int port, size_t cut, int sq) {
    const Connector *k = board.connector(port);
    if (!k) return board.config().cable[port] == Cable::none ? "no cable" : "no line";
    const Described d = k->describe(sq >= short_states);
    std::string text = d.kind;
    if (!d.where.empty()) text += ":" + shortened(d.where, cut);
    if (!d.state.empty()) text += " " + d.state;
    return text;
}

// The bit rate the generator makes, to the nearest bit/s (the chip cannot
// make most standard rates exactly: 115200 comes out as 117029).
std::string rate_text(const Z8530 &chip, int ch, int sq) {
    const uint8_t wr14 = chip.wr(ch, 14);
    if ((wr14 & 3) != 3 || (chip.wr(ch, 11) & 0x18) != 0x10) return "no clock";
    static constexpr uint32_t mode[4] = {1, 16, 32, 64};
    const uint64_t div =
        2ull * mode[chip.wr(ch, 4) >> 6] * ((chip.wr(ch, 12) | uint32_t(chip.wr(ch, 13)) << 8) + 2);
    return std::to_string((Z8530::pclk + div / 2) / div) + (sq >= no_unit ? "" : " bit/s");
}

std::string framing_text(const Framing &f) {
    static constexpr const char *stops[] = {"", "", "1", "1.5", "2"};
    return std::to_string(f.data_bits) + "NOE"[f.parity] + stops[f.stop_halves];
}

std::string pins_text(const Z8530 &chip, int ch, int sq) {
    const bool pins[4] = {chip.rts(ch), chip.dtr(ch), chip.cts(ch), chip.dcd(ch)};
    static constexpr const char *names[4] = {"RTS", "DTR", "CTS", "DCD"};
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i) text += ' ';
        text += names[i];
        text += sq >= compact_pins ? (pins[i] ? "+" : "-") : (pins[i] ? " on" : " off");
    }
    return text;
}

// What the receiver met on the line, the counts that are not zero.
std::string counts_text(const LineCounts &n, int sq) {
    const bool terse = sq >= short_counts;
    const struct {
        uint64_t count;
        const char *name, *brief;
    } counts[] = {{n.overrun, "overrun", "ovr"},
                  {n.parity, "parity", "par"},
                  {n.framing, "framing", "frm"},
                  {n.breaks, "break", "brk"}};
    std::string text;
    for (const auto &c : counts) {
        if (!c.count) continue;
        if (!text.empty()) text += ' ';
        text += std::string(terse ? c.brief : c.name) + " " + std::to_string(c.count);
    }
    return text;
}

const char *on(bool b) {
    return b ? "on" : "off";
}

std::string compose(const Board &board, int port, bool capture, int sq, size_t cut) {
    const Z8530 &chip = board.chip(port);
    const int ch = Board::channel(port);
    const char *bar = sq >= tight_bars ? "|" : " | ";
    std::string text = sq >= no_port ? "" : "port " + std::to_string(port) + " ";
    text += cable_text(board, port, cut, sq);
    text += bar + rate_text(chip, ch, sq) + " " + framing_text(chip.tx_framing(ch));
    if (sq < no_pins) text += bar + pins_text(chip, ch, sq);
    const std::string counts = counts_text(chip.line_counts(ch), sq);
    if (!counts.empty()) text += bar + counts;
    if (sq < no_log) text += bar + std::string("log ") + on(capture);
    return text;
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
    const size_t room = width > 0 ? size_t(width) : 0;
    std::string text = compose(board, port, capture, full, 0);
    for (int sq = full + 1; room && text.size() > room && sq <= squeezed_most; ++sq)
        text = compose(board, port, capture, sq, 0);
    if (room && text.size() > room)
        text = compose(board, port, capture, squeezed_most, text.size() - room);
    return text;
}

std::string line_faults(const Board &board, int port) {
    if (!board.config().present || port < 0) return "";
    return counts_text(board.chip(port).line_counts(Board::channel(port)), full);
}

int transmit_buffer(const Board &board) {
    const int port = active_port(board);
    if (port < 0) return -1;
    return board.chip(port).tx_buffer_empty(Board::channel(port)) ? 1 : 0;
}

} // namespace emu
