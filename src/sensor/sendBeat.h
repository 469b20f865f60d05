#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A run's send cycles on a fixed beat: the reading thread takes in the line a lead before each
// beat and the sender sends on it. The frame sent is the newest the line had brought, and in
// the usual case neither thread wakes the other: waking a thread on another core costs more
// than taking in the line.
class SendBeat {
public:
    using Clock = std::chrono::steady_clock;

    SendBeat(Clock::time_point start, Clock::duration period, Clock::duration lead)
        : start_(start), period_(period > Clock::duration::zero() ? period : Clock::duration(1)), lead_(lead) {}

    Clock::time_point at(std::uint64_t beat) const { return start_ + static_cast<Clock::rep>(beat) * period_; }
    Clock::time_point drainAt(std::uint64_t beat) const { return at(beat) - lead_; }
    Clock::duration period() const { return period_; }

    // The beat to serve after `last`: the next one, or after a hold-up the first still ahead of
    // `now`, so that missed beats are skipped rather than made up in a burst.
    std::uint64_t after(std::uint64_t last, Clock::time_point now) const {
        const std::uint64_t ahead =
            now < start_ ? 1 : static_cast<std::uint64_t>((now - start_) / period_) + 1;
        return std::max(last + 1, ahead);
    }

    // Reading thread: the line has been taken in for `beat`. Wakes the sender only if it is
    // already waiting for that.
    void drained(std::uint64_t beat) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            drained_ = std::max(drained_, beat);
            wake = senderWaiting_;
        }
        if (wake) {
            signal_.notify_one();
        }
    }

    // Sender: whether the line has been taken in for `beat`, waiting for it until `deadline`
    // when the reading thread is late.
    bool awaitDrained(std::uint64_t beat, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        senderWaiting_ = true;
        const bool done = signal_.wait_until(lock, deadline, [&] { return drained_ >= beat || closed_; });
        senderWaiting_ = false;
        return done && drained_ >= beat;
    }

    // Reading thread gone: the sender waits no more.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        signal_.notify_one();
    }

private:
    const Clock::time_point start_;
    const Clock::duration period_;
    const Clock::duration lead_;
    std::mutex mutex_;
    std::condition_variable signal_;
    std::uint64_t drained_ = 0;
    bool senderWaiting_ = false;
    bool closed_ = false;
};
