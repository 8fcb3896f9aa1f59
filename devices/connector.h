// What a channel's line meets at the board's edge: a plug, or a cable to a
// host endpoint. The board paces characters through the chip; a connector
// only carries them across its edge, gives CTS and DCD, and tells the
// board whether a peer is there and what the host's wait should look for.
#pragma once

#include <cstdint>
#include <string>

#include "devices/z8530.h"

namespace emu {

// How one channel's line is cabled.
enum class Cable {
    loopback, // a plug: what the channel sends comes back to it; RTS feeds CTS, DTR feeds DCD
    none,     // nothing connected
    pty,      // a pseudo-terminal; its other end is published as a symbolic link
    tty,      // a host serial port
    tcp,      // a TCP connection to HOST:PORT
    listen,   // a TCP port taking one peer at a time
};

// A character as a connector's peer delivered it, with RR1 error bits.
struct LineChar {
    uint8_t byte, errors;
};

// What the chip's programming asks of a serial port at the other end.
struct LineSettings {
    uint32_t rate = 0; // bit/s, 0 while the generator gives no clock
    Framing framing;   // the receiver's; the program sets both directions alike
    bool operator==(const LineSettings &o) const {
        return rate == o.rate && framing.data_bits == o.framing.data_bits &&
               framing.parity == o.framing.parity && framing.stop_halves == o.framing.stop_halves;
    }
};

// The channel's receiving side, as a connector that answers at once sees it.
class LineEnd {
  public:
    // `frame` reaches RxD now, bit for bit as a transmitter framed it.
    virtual void frame_in(uint32_t frame) = 0;
    // A character that starts arriving at `from`, after those already coming.
    virtual void queue_in(uint8_t byte, int64_t from) = 0;
    // RxD held at space (a break) or back at mark.
    virtual void space_in(bool space) = 0;
    // CTS and DCD as they are now.
    virtual void pins_in(bool cts, bool dcd) = 0;

  protected:
    ~LineEnd() = default;
};

// What the host's wait looks for on a connector: a descriptor, and whether
// its peer's bytes (or its going) and its taking more are worth waking for.
struct WaitHandle {
    int handle;
    bool readable, writable;
};

// The status line's words for a connector: its kind ("pty"), the endpoint as
// written after it (empty for none), and its peer's state ("peer open").
struct Described {
    std::string kind, where, state;
};

class Connector {
  public:
    virtual ~Connector() = default;
    virtual Cable kind() const = 0;
    // Where characters for the receiver go when they come at once; given
    // when the board takes the connector.
    void attach(LineEnd *end) { end_ = end; }

    // A character has left the transmitter, `frame` its bits on the wire, its
    // last stop bit at `when`. A peer that does not take it now holds the
    // connector (held()) until flush() gets it out.
    virtual void send(uint8_t byte, uint32_t frame, int64_t when) = 0;
    virtual bool held() const { return false; }
    virtual void flush() {}

    // The chip's settings and outputs, whenever its registers may have
    // changed them: the line settings, RTS, DTR, and TxD at space (a break).
    virtual void follow(const LineSettings &settings, bool rts, bool dtr, bool space) = 0;
    virtual bool cts() const = 0;
    virtual bool dcd() const = 0;

    // Whether the board looks at the connector every few ms for what its
    // peer sent; one that answers at once through its LineEnd needs none.
    virtual bool looked_at() const { return true; }
    // Looks at the peer: drops one that went, takes a new one. Cheap: slower
    // checks are spaced out on `now` (ns).
    virtual void check(int64_t) {}
    virtual bool peer() const { return true; }
    // At most `room` characters the peer sent; returns how many.
    virtual int read(LineChar *, int) { return 0; }
    // The handle worth waiting on for the peer, or -1 when there is none.
    virtual int wait_handle() const { return -1; }

    // For the status line; `terse` asks for its short words.
    virtual Described describe(bool terse) const = 0;

  protected:
    LineEnd *end_ = nullptr;
};

} // namespace emu
