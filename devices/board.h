// The serial board: two Z8530s on eight I/O ports from the base address set
// by its switches, one IRQ line, and a connector on each channel's line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devices/connector.h"
#include "devices/z8530.h"

namespace emu {

// The board's switches and what each channel is cabled to.
struct BoardConfig {
    bool present = true;
    uint16_t base = 0x300;
    int irq = 5;
    Cable cable[4] = {Cable::loopback, Cable::loopback, Cable::loopback, Cable::loopback};
    std::string where[4]; // the endpoint of a pty, tty, tcp or listen cable
};

class Pic;

struct SentByte {
    int64_t when; // when its last stop bit left the line
    uint8_t byte;
};

class Board {
  public:
    // Puts a connector on a channel's line, in place of any there. It stays
    // across configure() (every boot) while the cabling names its kind, or
    // until close_lines().
    void connect(int port, std::unique_ptr<Connector> connector);
    void close_lines();
    Connector *connector(int port) const { return connectors_[port].get(); }

    void configure(const BoardConfig &config, Pic *pic);
    const BoardConfig &config() const { return config_; }

    // Asked on every port access: an absent board's base lies past every port.
    bool decodes(uint16_t port) const { return (uint32_t)port - decode_base_ < 8; }
    uint8_t read(uint16_t port, int64_t now);
    void write(uint16_t port, uint8_t value, int64_t now);
    // The short way of the accesses that change nothing but a chip's
    // pointer (Z8530::read_status, write_pointer) with nothing due: false,
    // having done nothing, when it takes read() or write(). Only for a port
    // the board decodes.
    // A chip by its offset among the ports, as a choice of two: one address
    // the short ways keep, where an index would be scaled on every use.
    Z8530 &chip_at(unsigned off) { return off & 4 ? chips_[1] : chips_[0]; }
    Z8530 &line_chip(int port) { return port & 2 ? chips_[1] : chips_[0]; } // of a line, 0-3
    [[gnu::always_inline]] bool read_quick(uint16_t port, int64_t now, uint8_t &v) {
        const unsigned off = (unsigned)(port - decode_base_);
        if (now >= next_ || (off & 1)) return false;
        if (!chip_at(off).read_status((off & 2) ? 0 : 1, now, v)) return false;
        now_ = now;
        return true;
    }
    // A data read in time with nothing due: the chip's line follows it.
    bool read_data_quick(uint16_t port, int64_t now, uint8_t &v) {
        const unsigned off = (unsigned)(port - decode_base_);
        if (now >= next_ || !(off & 1)) return false;
        if (!chip_at(off).read_rx((off & 2) ? 0 : 1, now, v)) return false;
        now_ = now;
        update_line();
        return true;
    }
    [[gnu::always_inline]] bool write_quick(uint16_t port, uint8_t value, int64_t now) {
        const unsigned off = (unsigned)(port - decode_base_);
        if (now >= next_ || (off & 1)) return false;
        if (!chip_at(off).write_pointer((off & 2) ? 0 : 1, value, now)) return false;
        now_ = now;
        return true;
    }

    // Lines: characters for a channel's receiver. feed() queues them to
    // arrive one character time apart at the channel's programmed rate, as
    // a sender at that rate would; arrive() completes one at once.
    void feed(int port, const std::vector<uint8_t> &bytes, uint8_t errors = 0);
    void arrive(int port, uint8_t byte, uint8_t errors = 0);

    void advance(int64_t now) {
        now_ = now;
        if (now >= next_) [[unlikely]]
            advance_due(now);
    }
    int64_t next_event() const { return next_; }
    // The next event that has a time of its own (a character finishing
    // either way), leaving out the lines' periodic looks.
    int64_t next_timed() const;

    // What left each channel's transmitter, in order; kept while `record`
    // is set (a person's long session keeps none).
    const std::vector<SentByte> &sent(int port) const { return sent_[port]; }
    bool record = true;

    // What the connectors' peers give worth waiting on, at most `max`;
    // after a wait that found one ready, woken() has the lines looked at
    // on the next advance().
    int wait_handles(WaitHandle *out, int max) const;
    void woken() { next_look_ = next_ = 0; }
    // The lines were seen to have nothing for the board just now: the
    // periodic look, if due before `until`, waits until then.
    void put_off_look(int64_t until) {
        if (next_look_ >= until) return;
        next_look_ = until;
        recompute();
    }
    bool rts(int port) const { return chip(port).rts(channel(port)); }
    bool dtr(int port) const { return chip(port).dtr(channel(port)); }
    const Z8530 &chip(int port) const { return port & 2 ? chips_[1] : chips_[0]; }
    // How long one access to the board holds a chip: the PC's bus cycle.
    void set_access_time(int64_t ns) {
        for (auto &c : chips_)
            c.set_access_time(ns);
    }
    static int channel(int port) { return port % 2 ? 1 : 0; } // ports 1, 3 are channel B

  private:
    // The lines are looked at every 4 ms while the PC is busy; a peer's
    // byte wakes an idle one at once. A look takes what the next two looks'
    // worth of characters leaves room for, so the rest waits in the kernel
    // and a faster peer is held back there.
    static constexpr int64_t look_period = 4'000'000;
    struct Incoming {
        uint8_t byte, errors;
    };
    struct Sink {
        Board *board;
        int chip;
    };
    struct End final : LineEnd {
        Board *board;
        int port;
        void frame_in(uint32_t frame) override;
        void queue_in(uint8_t byte, int64_t from) override;
        void space_in(bool space) override;
        void pins_in(bool cts, bool dcd) override;
    };
    static void transmitted(void *ctx, int chan, uint8_t byte, int bits, uint32_t frame,
                            int64_t when);
    void advance_due(int64_t now);
    void update_line();
    void settle(Z8530 &c, int64_t due);
    void follow_pins();
    void recompute() { next_ = std::min(next_timed(), next_look_); }
    void start_waiting_senders(int64_t now);
    void schedule(int port, int64_t from);
    void pump(int port);
    void take(int port, uint8_t byte, uint8_t errors, int64_t at);

    BoardConfig config_;
    uint32_t decode_base_ = 0x300; // the base while present, else past every port
    Pic *pic_ = nullptr;
    Z8530 chips_[2];
    Sink sinks_[2];
    End ends_[4];
    std::vector<SentByte> sent_[4];
    std::deque<Incoming> incoming_[4];
    int64_t next_arrival_[4] = {never, never, never, never};
    unsigned arriving_ = 0; // the ports whose next_arrival_ is not never, a bit each
    void arrival_at(int port, int64_t at) {
        next_arrival_[port] = at;
        if (at == never)
            arriving_ &= ~(1u << port);
        else
            arriving_ |= 1u << port;
    }
    int64_t break_end_[4] = {never, never, never, never}; // a host's break, back at mark then
    int64_t breaks_due_ = never;                          // the earliest of them
    bool irq_level_ = false;
    int64_t now_ = 0;
    std::unique_ptr<Connector> connectors_[4];
    int64_t next_look_ = never; // when the lines are next looked at
    int64_t next_ = never; // the earliest of everything above: advance() has nothing to do before
};

} // namespace emu
