// Keys on their way to the emulated keyboard: standard input's bytes (when
// it is no terminal) first, then the terminal's keys. A key goes only when
// the program looks for one and finds the BIOS buffer empty, and the active
// channel's transmitter has taken the character before it, so a paste moves
// at the pace the PC itself sends it, however slow the host, and the
// program's queue never fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace emu {

class KeyFeed {
  public:
    // The active channel's transmit buffer: no channel in use, empty, full.
    enum class Line { none, ready, busy };
    std::function<Line()> line;
    std::function<void()> bell; // keys were dropped

    // A transmitter stuck this long no longer holds Alt-X back.
    static constexpr int64_t stuck_ns = 1'000'000'000;
    static constexpr uint16_t alt_x = 0x2D00;

    // Standard input, which must be no terminal: each byte a key, typed
    // before the terminal's, until its end.
    void read_from(int fd) { fd_ = fd; }
    void typed(uint16_t key) { typed_.push_back(key); }

    // The next key for the program, which found the BIOS buffer empty at
    // `now_ns`; false while none may go.
    bool take(int64_t now_ns, uint16_t *key);

    bool held() const { return !piped_.empty() || !typed_.empty(); }
    size_t typed_count() const { return typed_.size(); }
    bool piping() const { return fd_ >= 0 || !piped_.empty(); }
    void clear();

  private:
    std::deque<uint16_t> piped_, typed_;
    int fd_ = -1;
    int64_t stuck_since_ = -1; // when the front key first found the transmitter full
    int64_t next_read_ = 0;    // an empty pipe is asked again no sooner than this
    void fill(int64_t now_ns);
    void end_pipe();
};

} // namespace emu
