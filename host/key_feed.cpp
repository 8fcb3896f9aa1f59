#include "host/key_feed.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "host/keys.h"

namespace emu {

namespace {
// Enough for the program to be kept busy; the rest waits in the file or pipe.
constexpr size_t piped_low = 256, read_chunk = 4096;
constexpr int64_t empty_pipe_ns = 1'000'000;
} // namespace

void KeyFeed::end_pipe() {
    fd_ = -1; // standard input stays open: a child started by Alt-D inherits it
    piped_.clear();
}

void KeyFeed::fill(int64_t now_ns) {
    if (fd_ < 0 || piped_.size() >= piped_low || now_ns < next_read_) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        next_read_ = now_ns + empty_pipe_ns;
        return;
    }
    uint8_t buf[read_chunk];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        fd_ = -1; // the end: what was read still goes
        return;
    }
    for (ssize_t i = 0; i < n; ++i)
        piped_.push_back(uint16_t(ascii_scan(buf[i]) << 8 | buf[i]));
}

void KeyFeed::clear() {
    piped_.clear();
    typed_.clear();
    stuck_since_ = -1;
}

bool KeyFeed::take(int64_t now_ns, uint16_t *key) {
    fill(now_ns);
    // The terminal's Alt-X is never held behind standard input.
    if (piping() && std::find(typed_.begin(), typed_.end(), alt_x) != typed_.end()) end_pipe();
    std::deque<uint16_t> &from = piping() ? piped_ : typed_;
    if (from.empty()) {
        stuck_since_ = -1;
        return false;
    }
    if (line && line() == Line::busy) {
        if (stuck_since_ < 0) stuck_since_ = now_ns;
        if (now_ns - stuck_since_ < stuck_ns) return false;
        // A line that takes nothing never traps the user: Alt-X goes at
        // once, and what waited with it is dropped, with a beep.
        if (std::find(typed_.begin(), typed_.end(), alt_x) == typed_.end()) return false;
        const bool dropped = piping() || typed_.size() > 1;
        end_pipe();
        typed_.clear();
        stuck_since_ = -1;
        if (dropped && bell) bell();
        *key = alt_x;
        return true;
    }
    stuck_since_ = -1;
    *key = from.front();
    from.pop_front();
    return true;
}

} // namespace emu
