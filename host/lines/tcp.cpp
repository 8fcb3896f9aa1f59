#include "host/lines/tcp.h"

#include <algorithm>
#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emu {

using lines::errno_text;
using lines::ms;

bool TcpLine::open(std::string &why) {
    std::string host, port;
    lines::split_host_port(where_, host, port);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (e != 0) {
        why = gai_strerror(e);
        return false;
    }
    for (addrinfo *a = res; a; a = a->ai_next) {
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(a->ai_addr);
        addresses_.push_back(Address{a->ai_family, a->ai_socktype, a->ai_protocol,
                                     std::vector<uint8_t>(bytes, bytes + a->ai_addrlen)});
    }
    freeaddrinfo(res);
    why = "no address";
    for (trying_ = 0; trying_ < addresses_.size(); ++trying_) {
        if (!start_call(why)) continue;
        if (peer_) return true;
        pollfd p{fd_, POLLOUT, 0};
        int err = ETIMEDOUT;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 5000) > 0) getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        calling_ = false;
        if (err == 0) {
            connected(fd_);
            return true;
        }
        why = errno_text(err);
        ::close(fd_);
        fd_ = -1;
    }
    return false;
}

// Starts a connection to addresses_[trying_] without waiting: false with
// `why` when it failed at once; else peer_ when it is already made, or
// calling_ while it is under way.
bool TcpLine::start_call(std::string &why) {
    const Address &a = addresses_[trying_];
    int s = socket(a.family, a.type | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
    if (s < 0) {
        why = errno_text(errno);
        return false;
    }
    if (connect(s, reinterpret_cast<const sockaddr *>(a.sockaddr.data()),
                (socklen_t)a.sockaddr.size()) == 0) {
        connected(s);
        return true;
    }
    if (errno != EINPROGRESS) {
        why = errno_text(errno);
        ::close(s);
        return false;
    }
    fd_ = s;
    calling_ = true;
    return true;
}

void TcpLine::lose_peer() {
    HostLine::lose_peer();
    next_call_ = -1;
    call(looked_at_); // schedules the next call
}

// A tcp line without a peer: the call under way is looked at, or the next
// one made when it is due. A call that fails or takes longer than 5 s moves
// on to the next address; when every address has failed the line waits, each
// round twice as long as the one before, from 250 ms up to 4 s. A peer that
// stayed that long earns the short wait again.
void TcpLine::call(int64_t now) {
    constexpr int64_t first_wait = 250 * ms, longest_wait = 4000 * ms, call_limit = 5000 * ms;
    if (next_call_ < 0) {
        // The peer has just gone (or start-up made no call).
        if (connected_since_ && now - connected_since_ >= longest_wait) backoff_ = 0;
        backoff_ = backoff_ ? std::min(2 * backoff_, longest_wait) : first_wait;
        next_call_ = now + backoff_;
        trying_ = 0;
        return;
    }
    if (calling_) {
        short r = lines::revents(fd_, POLLOUT);
        if (!r && now - call_started_ < call_limit) return;
        int err = ETIMEDOUT;
        socklen_t len = sizeof err;
        if (r) getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        calling_ = false;
        if (err == 0) {
            connected(fd_);
            connected_since_ = now;
            return;
        }
        ::close(fd_);
        fd_ = -1;
        ++trying_;
    } else if (now < next_call_) {
        return;
    }
    std::string why;
    for (; trying_ < addresses_.size(); ++trying_) {
        call_started_ = now;
        if (start_call(why)) {
            if (peer_) connected_since_ = now;
            return;
        }
    }
    // Every address failed: wait longer before the next round.
    next_call_ = -1;
    connected_since_ = 0;
    call(now);
}

void TcpLine::check(int64_t now) {
    looked_at_ = now;
    if (peer_ && lines::gone(fd_)) lose_peer();
    if (!peer_) call(now);
}

PeerState TcpLine::state() const {
    if (peer_) return PeerState::there;
    return calling_ ? PeerState::calling : PeerState::waiting;
}

int64_t TcpLine::next_call_in(int64_t now) const {
    if (state() != PeerState::waiting || next_call_ < 0) return 0;
    return std::max<int64_t>(0, next_call_ - now);
}

Described TcpLine::describe(bool terse) const {
    switch (state()) {
    case PeerState::there: return {"tcp", where_, terse ? "up" : "connected"};
    case PeerState::calling: return {"tcp", where_, "calling"};
    default: return {"tcp", where_, terse ? "waiting" : "waiting to call again"};
    }
}

} // namespace emu
