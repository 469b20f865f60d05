/*
 * Keeps for each watched thread the time by which it must next report, and tells which thread has
 * let that time pass. A thread moves its due time with beat, expectWithin or alive and leaves the
 * watch with rest; stalled compares the due times with now. Each atomic is read for itself alone,
 * so relaxed order is enough.
 */
#include "core/liveness.h"

namespace {

std::size_t indexOf(WatchedThread thread) { return static_cast<std::size_t>(thread); }

}  // namespace

Liveness::Liveness() {
    for (std::size_t i = 0; i < kThreads; ++i) {
        due_[i].store(kNotWatched, std::memory_order_relaxed);
        shown_[i].store(false, std::memory_order_relaxed);
    }
}

void Liveness::configure(LivenessOptions options) { options_ = std::move(options); }

void Liveness::beat(WatchedThread thread, Clock::time_point now) {
    expectWithin(thread, Clock::duration::zero(), now);
}

// With a bound of 2 s and a stallLimit of 5 s the thread is due 7 s after now. The value of now is
// fixed before the seam runs, so time spent there counts against the thread.
void Liveness::expectWithin(WatchedThread thread, Clock::duration bound, Clock::time_point now) {
    if (options_.seam) {
        options_.seam(thread);
    }
    dueAt(thread, now + bound + options_.stallLimit);
}

// Moves a due time later but not earlier: 30 s granted by expectWithin stay in place. It also puts
// a resting thread back under watch.
void Liveness::alive(WatchedThread thread, Clock::time_point now) {
    if (options_.seam) {
        options_.seam(thread);
    }
    const std::int64_t stated = due_[indexOf(thread)].load(std::memory_order_relaxed);
    const Clock::time_point due = now + options_.stallLimit;
    // Only the thread itself states its times, so nothing can come between this load and store.
    if (stated == kNotWatched ||
        stated < std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count()) {
        dueAt(thread, due);
    }
}

void Liveness::dueAt(WatchedThread thread, Clock::time_point due) {
    due_[indexOf(thread)].store(std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count(),
                                std::memory_order_relaxed);
    shown_[indexOf(thread)].store(true, std::memory_order_relaxed);
}

void Liveness::rest(WatchedThread thread) { due_[indexOf(thread)].store(kNotWatched, std::memory_order_relaxed); }

bool Liveness::hasShownProgress(WatchedThread thread) const {
    return shown_[indexOf(thread)].load(std::memory_order_relaxed);
}

std::optional<WatchedThread> Liveness::stalled(Clock::time_point now) const {
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    for (const WatchedThread thread : {WatchedThread::main, WatchedThread::sender, WatchedThread::service}) {
        // kNotWatched gets no test of its own here, so it must be larger than any clock reading.
        if (nowNs > due_[indexOf(thread)].load(std::memory_order_relaxed)) {
            return thread;
        }
    }
    return std::nullopt;
}

const char* Liveness::name(WatchedThread thread) {
    switch (thread) {
    case WatchedThread::main:
        return "main loop";
    case WatchedThread::sender:
        return "engine's sender";
    case WatchedThread::service:
        return "service thread";
    }
    return "thread";
}
