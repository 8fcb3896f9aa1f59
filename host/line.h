// What a channel's line reaches on the host: a pseudo-terminal, a serial
// port or a TCP peer. The board paces characters through the chip; a line
// only moves bytes between the chip's edge and a host file descriptor, and
// tells the board whether a peer is there and what its modem pins say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Whether a line's peer is there, as a status line shows it.
enum class PeerState {
    there,   // a peer: a pty's other end held, a serial port open, a TCP peer connected
    absent,  // none: nobody holds the pty, the adapter is unplugged, nobody called in
    calling, // tcp: a connection is being made
    waiting, // tcp: the last call failed or the peer left; the next one is due later
};

// A character as the host's receiver reported it, with RR1 error bits.
struct LineChar {
    uint8_t byte, errors;
};

// Undoes the kernel's error marking (PARMRK): a byte with a parity or framing
// error comes as FF 00 byte, a break as FF 00 00, a real FF as FF FF. The
// kernel marks both errors alike; which one it was comes from the port's
// error counters when the driver keeps them, else from whether the
// receiver checks parity at all.
class MarkDecoder {
  public:
    // Takes one byte from the port; true when it completed a character.
    bool push(uint8_t b, LineChar &out, uint8_t error_kind);
    void reset() { state_ = 0; }

  private:
    int state_ = 0; // 0 plain, 1 after FF, 2 after FF 00
};

// What the chip's programming asks of a host serial port.
struct LineSettings {
    uint32_t rate = 0; // bit/s, 0 while the generator gives no clock
    Framing framing;   // the receiver's; the program sets both directions alike
    bool operator==(const LineSettings &o) const {
        return rate == o.rate && framing.data_bits == o.framing.data_bits &&
               framing.parity == o.framing.parity && framing.stop_halves == o.framing.stop_halves;
    }
};

// The kernel's c_cflag size, parity and stop bits for these settings (the
// bits under CSIZE | PARENB | PARODD | CSTOPB).
uint32_t line_cflag(const LineSettings &settings);

class Line {
  public:
    // Opens the endpoint `where` for a cable kind (pty, tty, tcp, listen).
    // `item` is the TOLVARN_BOARD item, for the message. Returns nullptr and
    // sets `error` when it cannot be opened.
    static std::unique_ptr<Line> open(Cable kind, const std::string &where, const std::string &item,
                                      std::string &error);
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // The descriptor worth waiting on for the peer (its bytes, its going
    // away, a new peer knocking), or -1 when there is none to wait on.
    int wait_fd() const;
    // The descriptor bytes are read from, or -1 with no peer.
    int data_fd() const { return peer_ ? fd_ : -1; }

    // Looks at the peer: drops one that went away, takes a new one, reads
    // the modem pins of a serial port. Cheap: slower checks are spaced out
    // on `now` (ns).
    void check(int64_t now);
    // Reads at most `room` characters the peer sent; returns how many.
    int read(LineChar *out, int room);
    // A character has left the chip's transmitter: it goes to the peer, or
    // is lost when there is none. A peer that does not take it now (the
    // kernel's buffer for it full) holds the line: the character is kept
    // until flush() gets it out, and the board holds the transmitter.
    void write(uint8_t byte);
    // Sends what the line holds, as far as the peer takes it now.
    void flush();
    // Characters wait for the peer to take them.
    bool held() const { return kept_n_ > 0; }

    // A serial port follows the chip: line settings, the RTS and DTR pins,
    // and TxD held at space (a break).
    void follow(const LineSettings &settings, bool rts, bool dtr, bool space = false);

    bool peer() const { return peer_; }
    Cable kind() const { return kind_; }
    // The endpoint as written after the cable's kind: a path, a device,
    // HOST:PORT or the listening [ADDRESS:]PORT.
    const std::string &where() const { return where_; }
    PeerState state() const;
    // While a tcp line waits to call again: ns from `now` (the clock check()
    // is given) to the next call; 0 in every other state.
    int64_t next_call_in(int64_t now) const;
    // CTS and DCD as the chip sees them: a serial port's pins when it has
    // them, else on while a peer is there.
    bool cts() const { return peer_ && cts_; }
    bool dcd() const { return peer_ && dcd_; }
    // What the line last drove on a serial port's pins.
    bool rts_out() const { return rts_out_; }
    bool dtr_out() const { return dtr_out_; }
    const LineSettings &settings() const { return settings_; }

  private:
    Line(Cable kind, std::string where) : kind_(kind), where_(std::move(where)) {}
    bool open_pty(std::string &why);
    bool open_tty(std::string &why);
    bool open_tcp(std::string &why);
    bool open_listen(std::string &why);
    bool start_call(std::string &why);
    void call(int64_t now);
    void connected(int fd);
    void lose_peer();
    bool send_kept();
    void let_peer_read();
    void apply_settings();
    void apply_pins();
    uint8_t error_kind();

    Cable kind_;
    std::string where_;
    int fd_ = -1;        // pty master, serial port or connected socket
    int listen_fd_ = -1; // listening socket
    bool peer_ = false;
    bool hung_ = false;      // a pty whose other end is closed (bytes may be left)
    bool just_read_ = false; // the last read found bytes: the peer is there
    bool cts_ = true, dcd_ = true;
    bool rts_out_ = false, dtr_out_ = false, break_out_ = false;
    bool followed_ = false;
    LineSettings settings_;
    int64_t next_slow_check_ = 0;
    int64_t looked_at_ = 0; // the clock at the last check()
    std::string slave_;     // the pty's other end, e.g. /dev/pts/3
    int link_slot_ = -1;    // where the link is registered for removal at exit
    MarkDecoder marks_;
    // What the peer has not taken yet: the transmitter's last character,
    // and at most a few an echo sent on meanwhile (the receiver cannot be held).
    uint8_t kept_[16];
    int kept_n_ = 0;
    uint32_t frame_count_ = 0, parity_count_ = 0, break_count_ = 0;
    bool counters_ = false; // the port's driver keeps error counters
    bool locked_ = false;   // the serial port or the pty link is another program's
    // A tcp line calls its peer again whenever it has none: the addresses
    // HOST:PORT gave at start, tried in turn, each call waiting twice as long
    // as the one before up to a few seconds.
    struct Address {
        int family, type, protocol;
        std::vector<uint8_t> sockaddr;
    };
    std::vector<Address> addresses_;
    size_t trying_ = 0;           // the address being called
    bool calling_ = false;        // fd_ is a socket whose connection is under way
    int64_t call_started_ = 0;    // when this call began
    int64_t next_call_ = -1;      // when to call next; -1 until a lost peer is seen by check()
    int64_t backoff_ = 0;         // the wait before the next call
    int64_t connected_since_ = 0; // when the present peer connected
};

// Removes the pseudo-terminal links still published, on a signal that ends
// the process (chaining to the handler that was there) and at exit.
// Call once the terminal's own handlers are in place.
void remove_links_on_exit();

} // namespace emu
