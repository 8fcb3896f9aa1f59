/*
 * Reads the board's settings from text and emulates the board: two Z8530 chips with four serial
 * ports behind eight I/O addresses and one interrupt line. A register access first brings the
 * board up to the given time, then reaches the chip, then passes on any change of the interrupt
 * line. Bytes fed from outside queue per port and arrive one character time apart; bytes sent are
 * recorded with their time and, on a looped port, received back at once.
 */
#include "platform/linux/board.h"

#include <algorithm>
#include <sstream>

#include "platform/linux/pic.h"

namespace emu {

// Four digits at most keep the value within 16 bits. On failure v is left as it was.
static bool parse_hex(const std::string &s, uint16_t &v) {
    if (s.empty() || s.size() > 4) return false;
    unsigned x = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        x = x * 16 + (unsigned)d;
    }
    v = (uint16_t)x;
    return true;
}

// Returns an empty string on success, else the message for the first bad item. Items before it
// have already changed config, and fields not named keep the caller's values.
std::string parse_board(const std::string &text, BoardConfig &config) {
    std::istringstream words(text);
    std::string item;
    while (words >> item) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq),
                    value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "base") {
            if (value == "none") {
                config.present = false;
                continue;
            }
            uint16_t b;
            // The board answers at eight addresses, so a base of 3F8 ends at 3FF.
            if (parse_hex(value, b) && b <= 0x3F8) {
                config.present = true;
                config.base = b;
                continue;
            }
            return "TOLVARN_BOARD: bad item '" + item +
                   "': write base=HEX (the board's I/O address, 0 to 3F8, e.g. base=300) or "
                   "base=none";
        }
        if (key == "irq") {
            static const int lines[] = {5, 6, 7, 9, 10, 11, 12, 15};
            for (int l : lines)
                if (value == std::to_string(l)) {
                    config.irq = l;
                    // A continue here would only go on with the inner loop over the lines.
                    goto next;
                }
            return "TOLVARN_BOARD: bad item '" + item +
                   "': write irq=N with N one of 5 6 7 9 10 11 12 15";
        }
        if (key.size() == 5 && key.compare(0, 4, "port") == 0 && key[4] >= '0' && key[4] <= '3') {
            Cable &cable = config.cable[key[4] - '0'];
            if (value == "loopback")
                cable = Cable::loopback;
            else if (value == "none")
                cable = Cable::none;
            else
                return "TOLVARN_BOARD: bad item '" + item + "': write " + key + "=loopback or " +
                       key + "=none";
            continue;
        }
        return "TOLVARN_BOARD: unknown item '" + item +
               "': the items are base=HEX|none, irq=N and port0= to port3=";
    next:;
    }
    return "";
}

void Board::configure(const BoardConfig &config, Pic *pic) {
    config_ = config;
    pic_ = pic;
    for (int i = 0; i < 2; ++i) {
        chips_[i].hardware_reset();
        // The sinks hold this board's address, so the board must stay where it is once configured.
        sinks_[i] = Sink{this, i};
        chips_[i].set_transmit_sink(transmitted, &sinks_[i]);
    }
    for (int i = 0; i < 4; ++i) {
        sent_[i].clear();
        incoming_[i].clear();
        next_arrival_[i] = never;
    }
    irq_level_ = false;
    now_ = 0;
    follow_pins();
}

void Board::transmitted(void *ctx, int chan, uint8_t byte, int, int64_t when) {
    Sink *sink = static_cast<Sink *>(ctx);
    Board &b = *sink->board;
    // Chip 1, channel 0 is port 2. The interrupt line is left alone here; read, write and advance
    // each finish by updating it.
    int port = sink->chip * 2 + chan;
    b.sent_[port].push_back(SentByte{when, byte});
    if (b.config_.cable[port] == Cable::loopback) b.chips_[sink->chip].receive(chan, byte, 0);
}

// Loopback plugs wire each channel's outputs to its own inputs.
void Board::follow_pins() {
    for (int port = 0; port < 4; ++port) {
        Z8530 &c = chips_[port / 2];
        int ch = channel(port);
        bool looped = config_.cable[port] == Cable::loopback;
        c.set_cts(ch, looped && c.rts(ch));
        c.set_dcd(ch, looped && c.dtr(ch));
    }
}

// The board's line is active while either chip's interrupt output is.
void Board::update_line() {
    bool level = chips_[0].int_active() || chips_[1].int_active();
    // Only changes reach the interrupt controller.
    if (level != irq_level_ && pic_) {
        irq_level_ = level;
        pic_->set_line(config_.irq, level);
    }
}

uint8_t Board::read(uint16_t port, int64_t now) {
    advance(now);
    // The port must lie within base to base + 7, or the chip index runs out of range. Bit 2 picks
    // the chip, a clear bit 1 channel 1, and bit 0 data: with base 300, port 305 is chip 1,
    // channel 1, data.
    unsigned off = (unsigned)(port - config_.base);
    Z8530 &c = chips_[off / 4];
    int ch = (off & 2) ? 0 : 1;
    uint8_t v = (off & 1) ? c.read_data(ch, now) : c.read_control(ch, now);
    update_line();
    return v;
}

void Board::write(uint16_t port, uint8_t value, int64_t now) {
    advance(now);
    unsigned off = (unsigned)(port - config_.base);
    Z8530 &c = chips_[off / 4];
    int ch = (off & 2) ? 0 : 1;
    if (off & 1)
        c.write_data(ch, value, now);
    else
        c.write_control(ch, value, now);
    // The write may have changed RTS or DTR, and a looped input that follows can raise an
    // interrupt, so the pins come before the line.
    follow_pins();
    update_line();
}

void Board::schedule(int port, int64_t from) {
    int64_t t = chip(port).char_time(channel(port));
    next_arrival_[port] = incoming_[port].empty() || t == never ? never : from + t;
}

void Board::feed(int port, const std::vector<uint8_t> &bytes, uint8_t errors) {
    // Taken before the bytes are queued: if some were already waiting, their arrival time stands
    // and must not be pushed back.
    bool idle = incoming_[port].empty();
    for (uint8_t b : bytes)
        incoming_[port].push_back(Incoming{b, errors});
    if (idle) schedule(port, now_);
}

void Board::arrive(int port, uint8_t byte, uint8_t errors) {
    chips_[port / 2].receive(channel(port), byte, errors);
    update_line();
}

void Board::advance(int64_t now) {
    now_ = now;
    for (auto &c : chips_)
        if (c.next_event() <= now) c.advance(now);
    for (int port = 0; port < 4; ++port) {
        // A time other than never implies a queued byte, so front() is valid.
        while (next_arrival_[port] <= now) {
            Incoming in = incoming_[port].front();
            incoming_[port].pop_front();
            chips_[port / 2].receive(channel(port), in.byte, in.errors);
            // The next byte counts from this one's due time, not from now, so a late call keeps
            // the spacing. With a character time of 100, an arrival due at 1000 and now at 1250,
            // bytes come for 1000, 1100 and 1200, and the next is due at 1300.
            int64_t at = next_arrival_[port];
            schedule(port, at);
        }
        // A sender waiting for a clock that was not running yet starts now.
        if (next_arrival_[port] == never && !incoming_[port].empty()) schedule(port, now);
    }
    update_line();
}

// Gives never when neither the chips nor the queues have anything due.
int64_t Board::next_event() const {
    int64_t t = never;
    for (auto &c : chips_)
        t = std::min(t, c.next_event());
    for (int64_t a : next_arrival_)
        t = std::min(t, a);
    return t;
}

} // namespace emu
