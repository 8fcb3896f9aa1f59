#include "host/lines/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emu {

namespace {

// Callers that may wait while a peer is connected; the kernel holds off more.
constexpr int listen_backlog = 16;

// The far end of a connected socket, as ADDRESS:PORT.
std::string peer_name(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa.ss_family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        auto *in = reinterpret_cast<sockaddr_in6 *>(&sa);
        inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

} // namespace

ListenLine::~ListenLine() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool ListenLine::open(std::string &why) {
    std::string host = "127.0.0.1", port = where_;
    if (where_.find(':') != std::string::npos) lines::split_host_port(where_, host, port);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (e != 0) {
        why = gai_strerror(e);
        return false;
    }
    why = "no address";
    for (addrinfo *a = res; a && listen_fd_ < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, listen_backlog) == 0)
            listen_fd_ = s;
        else {
            why = lines::errno_text(errno);
            ::close(s);
        }
    }
    freeaddrinfo(res);
    return listen_fd_ >= 0;
}

// One peer at a time: later callers wait in the kernel's backlog, what they
// send kept there, until the one before has gone.
void ListenLine::check(int64_t) {
    if (peer_ && lines::gone(fd_)) lose_peer();
    if (peer_) return;
    int s = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) connected(s);
}

Described ListenLine::describe(bool terse) const {
    if (!peer_) return {"listen", where_, "no peer"};
    return {"listen", where_, terse ? "peer" : "peer " + peer_name(fd_)};
}

} // namespace emu
