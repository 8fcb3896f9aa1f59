/*
 * Counts host time from an epoch and runs timed actions once `now` reaches them.
 */
#include "devices/clock.h"

#include <ctime>

namespace emu {

void Clock::reset_clock() {
    // Zero while host_now() subtracts it, so the raw reading becomes the epoch.
    host_epoch_ = 0;
    host_epoch_ = host_now();
    host_seen_ = 0;
    now = 0;
    timed_.clear();
}

int64_t Clock::host_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return host_seen_ = (int64_t)ts.tv_sec * 1'000'000'000 + ts.tv_nsec - host_epoch_;
}

void Clock::run_due() {
    while (!timed_.empty() && timed_.begin()->first <= now) {
        auto action = std::move(timed_.begin()->second);
        // Erased before the call: an action may add an earlier one, changing begin().
        timed_.erase(timed_.begin());
        action();
    }
}

} // namespace emu
