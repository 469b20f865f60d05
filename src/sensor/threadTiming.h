#pragma once

#include <chrono>

// Sleeps until `when` on the monotonic clock, which steady_clock reads; an absolute time keeps
// the beat from drifting by each cycle's work. A signal ends the sleep early, which only
// brings one cycle forward.
void sleepUntil(std::chrono::steady_clock::time_point when);

// How late the kernel may end this thread's sleeps, to batch its wake-up with others: the
// sender's must end on time for the beat; the reading thread's may end anywhere in its lead.
// Per thread, and given back when the run ends, since the reading thread is the daemon's own.
class TimerSlack {
public:
    explicit TimerSlack(std::chrono::nanoseconds slack);
    ~TimerSlack();
    TimerSlack(const TimerSlack&) = delete;
    TimerSlack& operator=(const TimerSlack&) = delete;

private:
    const int previous_;
};
