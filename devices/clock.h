// The emulated PC's clock and its timed events.
//
// Emulated time is nanoseconds since boot. In virtual time it moves only as
// the machine works and jumps over waits, so a test runs at once and the same
// way every time; otherwise it is kept level with the host's monotonic clock
// for a person at the keyboard (never behind it, at times a little ahead).
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace emu {

class Clock {
  public:
    bool virtual_time = true;
    int64_t now = 0;

    // Back to time 0, with the host's clock read afresh as the epoch.
    void reset_clock();
    // The host's clock, in emulated nanoseconds; kept as host_seen().
    int64_t host_now();
    // The host's clock when it was last read: it is at least that now.
    int64_t host_seen() const { return host_seen_; }

    // Timed actions (a test's line bytes and keys, a device's own events).
    void at(int64_t when, std::function<void()> action) { timed_.emplace(when, std::move(action)); }
    int64_t next_timed() const { return timed_.empty() ? never_ : timed_.begin()->first; }
    // Runs every action due by `now`, in time order (one may add others).
    void run_due();

  private:
    static constexpr int64_t never_ = INT64_MAX;
    std::multimap<int64_t, std::function<void()>> timed_;
    int64_t host_epoch_ = 0;
    int64_t host_seen_ = 0;
};

} // namespace emu
