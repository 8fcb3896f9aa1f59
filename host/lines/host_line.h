// A connector to a host endpoint: a descriptor the peer's bytes are read
// from and written to, and the transmitter's last character kept while the
// peer takes no more. One class of its own for each kind of endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "devices/connector.h"

namespace emu {

class HostLine : public Connector {
  public:
    explicit HostLine(std::string where) : where_(std::move(where)) {}
    ~HostLine() override;
    HostLine(const HostLine &) = delete;
    HostLine &operator=(const HostLine &) = delete;

    // Opens the endpoint; false with `why` when it cannot.
    virtual bool open(std::string &why) = 0;
    // How the endpoint is written, for the message when it cannot be opened.
    virtual const char *how() const = 0;
    // The endpoint is another program's: it is the holder to end.
    bool locked() const { return locked_; }

    // A character that reaches a peer that does not take it now (the
    // kernel's buffer for it full) is kept until flush() gets it out.
    void send(uint8_t byte, uint32_t frame, int64_t when) override;
    bool held() const override { return kept_n_ > 0; }
    void flush() override;
    void follow(const LineSettings &, bool, bool, bool) override {}
    // On while a peer is there.
    bool cts() const override { return peer_; }
    bool dcd() const override { return peer_; }
    bool peer() const override { return peer_; }
    int read(LineChar *out, int room) override;
    int wait_handle() const override { return peer_ ? fd_ : -1; }

    // The endpoint as written after the cable's kind: a path, a device,
    // HOST:PORT or the listening [ADDRESS:]PORT.
    const std::string &where() const { return where_; }
    // The descriptor bytes are read from, or -1 with no peer.
    int data_fd() const { return peer_ ? fd_ : -1; }

  protected:
    // Reads at most `room` bytes; the peer is lost when the read says it went.
    ssize_t read_bytes(uint8_t *buf, int room);
    // A read that gives nothing, not EAGAIN, means the peer has gone.
    virtual bool ends_at_nothing() const { return true; }
    // Writes to the peer as far as it takes now: a count, or -1 with errno.
    virtual ssize_t put(const uint8_t *bytes, size_t n);
    // A peer that went is a quiet wire: what it did not take is lost.
    virtual void lose_peer();
    void drop_kept() { kept_n_ = 0; }

    std::string where_;
    int fd_ = -1; // the pty master, serial port or connected socket
    bool peer_ = false;
    bool just_read_ = false; // the last read found bytes: the peer is there
    bool locked_ = false;

  private:
    bool send_kept();
    // What the peer has not taken yet: the transmitter's last character,
    // and at most a few an echo sent on meanwhile (the receiver cannot be held).
    uint8_t kept_[16];
    int kept_n_ = 0;
};

// A connector over a TCP socket.
class SocketLine : public HostLine {
  public:
    using HostLine::HostLine;

  protected:
    ssize_t put(const uint8_t *bytes, size_t n) override;
    // Takes a connected socket as the peer.
    void connected(int fd);
};

// What the endpoints' classes share.
namespace lines {

constexpr int64_t ms = 1'000'000;
// A pollable look at a descriptor, without waiting.
short revents(int fd, short events);
// The peer hung up or the device went, and nothing it sent is left to read.
bool gone(int fd);
// HOST:PORT with an optional [IPv6] host.
bool split_host_port(const std::string &s, std::string &host, std::string &port);
std::string errno_text(int e);

} // namespace lines

} // namespace emu
