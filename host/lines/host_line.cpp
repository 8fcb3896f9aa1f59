#include "host/lines/host_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emu {

namespace lines {

short revents(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

bool gone(int fd) {
    short r = revents(fd, POLLIN);
    return (r & (POLLHUP | POLLERR)) && !(r & POLLIN);
}

bool split_host_port(const std::string &s, std::string &host, std::string &port) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return true;
}

std::string errno_text(int e) {
    return strerror(e);
}

} // namespace lines

HostLine::~HostLine() {
    if (fd_ >= 0) ::close(fd_);
}

void HostLine::lose_peer() {
    peer_ = false;
    drop_kept();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ssize_t HostLine::read_bytes(uint8_t *buf, int room) {
    if (!peer_ || room <= 0) return 0;
    ssize_t n = ::read(fd_, buf, (size_t)room);
    // The TCP peer closed; a tty read that gives nothing, not EAGAIN, has hung
    // up (the adapter unplugged, the far end of a pty pair closed): it polls
    // readable for ever and reads nothing.
    if (n == 0 && ends_at_nothing()) {
        lose_peer();
        return 0;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) lose_peer(); // EIO: hung up or unplugged
        return 0;
    }
    just_read_ = n > 0;
    return n;
}

int HostLine::read(LineChar *out, int room) {
    uint8_t buf[1024];
    ssize_t n = read_bytes(buf, std::min(room, (int)sizeof buf));
    for (ssize_t i = 0; i < n; ++i)
        out[i] = LineChar{buf[i], 0};
    return (int)n;
}

void HostLine::send(uint8_t byte, uint32_t, int64_t) {
    if (!peer_) return;
    if (kept_n_ < (int)sizeof kept_) kept_[kept_n_++] = byte;
    if (kept_n_ == 1) send_kept();
}

void HostLine::flush() {
    if (peer_ && kept_n_) send_kept();
}

ssize_t HostLine::put(const uint8_t *bytes, size_t n) {
    return ::write(fd_, bytes, n);
}

// False while the peer takes no more.
bool HostLine::send_kept() {
    ssize_t n = put(kept_, (size_t)kept_n_);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return false;
        lose_peer(); // reset, or the adapter unplugged
        return true;
    }
    kept_n_ -= (int)n;
    memmove(kept_, kept_ + n, (size_t)kept_n_);
    return kept_n_ == 0;
}

ssize_t SocketLine::put(const uint8_t *bytes, size_t n) {
    return ::send(fd_, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void SocketLine::connected(int fd) {
    int one = 1; // characters go out one by one, as the chip sends them
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    peer_ = true;
}

} // namespace emu
