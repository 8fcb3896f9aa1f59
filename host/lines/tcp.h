// A TCP connection to HOST:PORT, called again whenever the peer has gone.
#pragma once

#include <vector>

#include "host/lines/host_line.h"

namespace emu {

// Whether a tcp line's peer is there.
enum class PeerState {
    there,   // connected
    calling, // a connection is being made
    waiting, // the last call failed or the peer left; the next one is due later
};

class TcpLine final : public SocketLine {
  public:
    using SocketLine::SocketLine;
    Cable kind() const override { return Cable::tcp; }
    // The first call is made here and waited for (up to 5 s), so that a
    // peer that is not there is refused before the program runs.
    bool open(std::string &why) override;
    const char *how() const override {
        return "a HOST:PORT that accepts connections, e.g. tcp:127.0.0.1:7000";
    }
    void check(int64_t now) override;
    Described describe(bool terse) const override;

    PeerState state() const;
    // While the line waits to call again: ns from `now` (the clock check()
    // is given) to the next call; 0 in every other state.
    int64_t next_call_in(int64_t now) const;

  private:
    void lose_peer() override;
    bool start_call(std::string &why);
    void call(int64_t now);

    // The addresses HOST:PORT gave at start, tried in turn, each round of
    // calls waiting twice as long as the one before up to a few seconds.
    struct Address {
        int family, type, protocol;
        std::vector<uint8_t> sockaddr;
    };
    std::vector<Address> addresses_;
    size_t trying_ = 0;           // the address being called
    bool calling_ = false;        // fd_ is a socket whose connection is under way
    int64_t looked_at_ = 0;       // the clock at the last check()
    int64_t call_started_ = 0;    // when this call began
    int64_t next_call_ = -1;      // when to call next; -1 until a lost peer is seen by check()
    int64_t backoff_ = 0;         // the wait before the next call
    int64_t connected_since_ = 0; // when the present peer connected
};

} // namespace emu
