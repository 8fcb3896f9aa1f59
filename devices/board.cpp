#include "devices/board.h"

#include <algorithm>

#include "devices/pic.h"

namespace emu {

void Board::connect(int port, std::unique_ptr<Connector> connector) {
    ends_[port].board = this;
    ends_[port].port = port;
    connectors_[port] = std::move(connector);
    if (Connector *k = connectors_[port].get()) {
        k->attach(&ends_[port]);
        if (k->looked_at()) next_look_ = 0;
    }
    recompute();
}

void Board::close_lines() {
    for (auto &k : connectors_)
        k.reset();
    next_look_ = never;
    recompute();
}

void Board::configure(const BoardConfig &config, Pic *pic) {
    config_ = config;
    decode_base_ = config.present ? config.base : 0x10000;
    pic_ = pic;
    for (int i = 0; i < 2; ++i) {
        chips_[i].hardware_reset();
        chips_[i].clear_too_soon();
        sinks_[i] = Sink{this, i};
        chips_[i].set_frame_sink(transmitted, &sinks_[i]);
    }
    for (int i = 0; i < 4; ++i) {
        sent_[i].clear();
        incoming_[i].clear();
        arrival_at(i, never);
        break_end_[i] = never;
    }
    breaks_due_ = never;
    irq_level_ = false;
    now_ = 0;
    next_look_ = never;
    // A cable the new cabling does not name is unplugged.
    for (int port = 0; port < 4; ++port) {
        std::unique_ptr<Connector> &k = connectors_[port];
        if (k && k->kind() != config.cable[port]) k.reset();
        if (k && k->looked_at()) next_look_ = 0;
    }
    follow_pins();
    recompute();
}

void Board::transmitted(void *ctx, int chan, uint8_t byte, int, uint32_t frame, int64_t when) {
    Sink *sink = static_cast<Sink *>(ctx);
    Board &b = *sink->board;
    int port = sink->chip * 2 + chan;
    if (b.record) b.sent_[port].push_back(SentByte{when, byte});
    if (Connector *k = b.connectors_[port].get()) {
        k->send(byte, frame, when);
        // A peer that takes no more holds the transmitter until it does.
        if (k->held()) b.chips_[sink->chip].hold_tx(chan, true, when);
    }
}

void Board::End::frame_in(uint32_t frame) {
    board->line_chip(port).receive_frame(channel(port), frame);
}

void Board::End::queue_in(uint8_t byte, int64_t from) {
    bool idle = board->incoming_[port].empty();
    board->incoming_[port].push_back(Incoming{byte, 0});
    if (idle) board->schedule(port, from);
}

void Board::End::space_in(bool space) {
    board->line_chip(port).set_rxd_space(channel(port), space);
}

void Board::End::pins_in(bool cts, bool dcd) {
    Z8530 &c = board->line_chip(port);
    c.set_cts(channel(port), cts);
    c.set_dcd(channel(port), dcd);
}

// A connector takes the chip's settings and outputs and gives CTS and DCD;
// with nothing connected they are off.
void Board::follow_pins() {
    for (int port = 0; port < 4; ++port) {
        Z8530 &c = line_chip(port);
        int ch = channel(port);
        Connector *k = connectors_[port].get();
        if (k)
            k->follow(LineSettings{c.bit_rate(ch), c.rx_framing(ch)}, c.rts(ch), c.dtr(ch),
                      c.txd_space(ch));
        c.set_cts(ch, k && k->cts());
        c.set_dcd(ch, k && k->dcd());
    }
}

// Takes what the peer sent while the paced queue is short, so that the rest
// waits in the kernel and a faster peer is held back there.
void Board::pump(int port) {
    Connector &line = *connectors_[port];
    line.check(now_);
    line.flush();
    int ch = channel(port);
    line_chip(port).hold_tx(ch, line.held(), now_);
    if (!line.peer()) return;
    const Z8530 &c = chip(port);
    // Until the program enables the receiver the peer's bytes wait in the
    // kernel: a peer's greeting on connecting is not lost to the start-up.
    if (!c.receiver_enabled(ch)) return;
    LineChar got[1024];
    // Enough until the look after next.
    int64_t t = c.char_time(ch);
    int cap = t == never ? 4 : (int)std::clamp<int64_t>(2 * look_period / t, 4, 1024);
    int room = cap - (int)incoming_[port].size();
    bool idle = incoming_[port].empty();
    int n = line.read(got, room);
    for (int i = 0; i < n; ++i)
        incoming_[port].push_back(Incoming{got[i].byte, got[i].errors});
    if (idle && n) schedule(port, now_);
}

int Board::wait_handles(WaitHandle *out, int max) const {
    int n = 0;
    for (int port = 0; port < 4 && n < max; ++port) {
        const Connector *k = connectors_[port].get();
        int handle = k ? k->wait_handle() : -1;
        if (handle < 0) continue;
        // A full queue, or a receiver not listening yet, waits for nothing
        // but the peer going away.
        bool room = !k->peer() ||
                    (incoming_[port].size() < 4 && chip(port).receiver_enabled(channel(port)));
        // A held transmitter waits for the peer to take more.
        out[n++] = WaitHandle{handle, room, k->held()};
    }
    return n;
}

// The board's line is active while either chip's interrupt output is. Both
// chips' changes are followed then: the next access need not look again.
void Board::update_line() {
    chips_[0].take_changed();
    chips_[1].take_changed();
    bool level = chips_[0].int_active() || chips_[1].int_active();
    if (level != irq_level_ && pic_) {
        irq_level_ = level;
        pic_->set_line(config_.irq, level);
    }
}

uint8_t Board::read(uint16_t port, int64_t now) {
    advance(now);
    unsigned off = (unsigned)(port - config_.base);
    Z8530 &c = chip_at(off);
    int ch = (off & 2) ? 0 : 1;
    const int64_t due = c.next_event();
    uint8_t v = (off & 1) ? c.read_data(ch, now) : c.read_control(ch, now);
    settle(c, due);
    return v;
}

// After an access: the line follows the chip's output, and the board's next
// event its timing only when the chip's own moved (most accesses move
// neither).
void Board::settle(Z8530 &c, int64_t due) {
    if (c.take_changed()) update_line();
    const int64_t t = c.next_event();
    if (t == due) return;
    if (t < next_)
        next_ = t; // nothing else moved: an earlier event is the earliest
    else
        recompute();
}

void Board::write(uint16_t port, uint8_t value, int64_t now) {
    advance(now);
    unsigned off = (unsigned)(port - config_.base);
    Z8530 &c = chip_at(off);
    int ch = (off & 2) ? 0 : 1;
    uint32_t setup = c.setup_changes();
    const int64_t due = c.next_event();
    if (off & 1)
        c.write_data(ch, value, now);
    else
        c.write_control(ch, value, now);
    // Pins and a host port's settings follow the registers; the pointer and
    // command writes of the receive path leave them alone.
    if (c.setup_changes() != setup) {
        follow_pins();
        start_waiting_senders(now);
        update_line();
        recompute();
        c.take_changed();
        return;
    }
    settle(c, due);
}

void Board::schedule(int port, int64_t from) {
    int64_t t = chip(port).char_time(channel(port));
    arrival_at(port, incoming_[port].empty() || t == never ? never : from + t);
    next_ = std::min(next_, next_arrival_[port]); // an access need not look again
}

void Board::feed(int port, const std::vector<uint8_t> &bytes, uint8_t errors) {
    bool idle = incoming_[port].empty();
    for (uint8_t b : bytes)
        incoming_[port].push_back(Incoming{b, errors});
    if (idle) schedule(port, now_);
    recompute();
}

void Board::arrive(int port, uint8_t byte, uint8_t errors) {
    take(port, byte, errors, now_);
    update_line();
}

// A host's character reaches the channel's RxD. A break holds the line at
// space for a character time; what the host reports of it is one mark.
void Board::take(int port, uint8_t byte, uint8_t errors, int64_t at) {
    Z8530 &c = line_chip(port);
    const int ch = channel(port);
    if (errors & line_break) {
        c.set_rxd_space(ch, true);
        int64_t t = c.char_time(ch);
        break_end_[port] = t == never ? at : at + t;
        breaks_due_ = std::min(breaks_due_, break_end_[port]);
        next_ = std::min(next_, breaks_due_);
    } else {
        c.receive(ch, byte, errors);
    }
    if ((errors & line_break) && (c.wr(ch, 14) & 0x08)) follow_pins(); // auto echo sends it on
}

// A sender waiting for a clock that was not running yet starts when it runs.
void Board::start_waiting_senders(int64_t now) {
    for (int port = 0; port < 4; ++port)
        if (next_arrival_[port] == never && !incoming_[port].empty()) schedule(port, now);
}

void Board::advance_due(int64_t now) {
    for (auto &c : chips_)
        if (c.next_event() <= now) c.advance(now);
    for (unsigned ports = arriving_; ports; ports &= ports - 1) {
        const int port = __builtin_ctz(ports);
        int64_t at = next_arrival_[port];
        if (at > now) continue;
        Z8530 &c = line_chip(port);
        const int ch = channel(port);
        const int64_t t = c.char_time(ch); // a character changes no register
        std::deque<Incoming> &q = incoming_[port];
        while (at <= now) {
            Incoming in = q.front();
            q.pop_front();
            take(port, in.byte, in.errors, at);
            // A host that keeps real time can stall the emulated PC for longer
            // than a character (a redraw): the line does not catch up all at
            // once, which no sender at the rate could do, but goes on from now.
            at = q.empty() || t == never ? never : at + t > now ? at + t : now + t;
        }
        arrival_at(port, at);
    }
    if (breaks_due_ <= now) {
        breaks_due_ = never;
        for (int port = 0; port < 4; ++port) {
            if (break_end_[port] <= now) {
                break_end_[port] = never;
                line_chip(port).set_rxd_space(channel(port), false);
                follow_pins(); // an echoed break ends too
            }
            breaks_due_ = std::min(breaks_due_, break_end_[port]);
        }
    }
    // (A sender waiting for a clock starts when a register write gives one.)
    if (now >= next_look_) {
        next_look_ = now + look_period;
        for (int port = 0; port < 4; ++port)
            if (connectors_[port] && connectors_[port]->looked_at()) pump(port);
        follow_pins(); // a peer came or went
    }
    update_line();
    recompute();
}

int64_t Board::next_timed() const {
    int64_t t = never;
    for (auto &c : chips_)
        t = std::min(t, c.next_event());
    for (unsigned ports = arriving_; ports; ports &= ports - 1)
        t = std::min(t, next_arrival_[__builtin_ctz(ports)]);
    return std::min(t, breaks_due_);
}

} // namespace emu
