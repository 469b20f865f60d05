/*
 * Sleeps to absolute steady_clock times, and replaces the calling thread's timer slack for as long
 * as an object lives.
 */
#include "sensor/threadTiming.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

void sleepUntil(std::chrono::steady_clock::time_point when) {
    const auto sinceEpoch = when.time_since_epoch();
    // Rounding down keeps the remainder within 0 to 999999999, as tv_nsec requires: 2.25 s becomes
    // 2 and 250000000.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::nanoseconds(sinceEpoch - seconds).count());
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

// Raised to at least 1 because the kernel takes 0 as a request for the default slack.
TimerSlack::TimerSlack(std::chrono::nanoseconds slack) : previous_(::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)) {
    ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(std::max<std::int64_t>(1, slack.count())), 0UL, 0UL, 0UL);
}

TimerSlack::~TimerSlack() {
    // A failed read left -1 here, which is no slack to restore.
    if (previous_ > 0) {
        ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0UL, 0UL, 0UL);
    }
}
