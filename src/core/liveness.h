#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

// The threads whose progress the service manager's watchdog stands for.
enum class WatchedThread {
    main,     // the main loop, and the engine's read loop, which runs on the main thread
    sender,   // the engine's sender thread, while a run streams
    service,  // the service thread's loop
};

struct LivenessOptions {
    // A thread that makes no progress for this long past its time counts as stalled. Far
    // above anything a healthy thread goes without (the service turns at least once a
    // second, the engine's threads every 4 ms) and under the watchdog period.
    std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(5);
    // Called on a thread at each of its signs of progress; the testing build makes a thread
    // hang there. Empty in the daemon.
    std::function<void(WatchedThread)> seam;
};

// When each watched thread will make progress next at the latest. A thread states it with one
// atomic store: within the stall limit of now at each step of its loop, or, before a wait or a
// step that is bounded but long (a 30-second pause, the controller link's set-up), by that
// wait's end plus the stall limit. The supervisor reads it without a lock.
class Liveness {
public:
    using Clock = std::chrono::steady_clock;

    Liveness();
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    // Before the watched threads start.
    void configure(LivenessOptions options);

    // The thread made progress at `now` and is watched from here on.
    void beat(WatchedThread thread, Clock::time_point now = Clock::now());
    // The thread goes into a wait or step that ends within `bound` of `now`.
    void expectWithin(WatchedThread thread, Clock::duration bound, Clock::time_point now = Clock::now());
    // The thread made progress at `now` inside such a step: it is watched from here on, and a
    // later time already stated for the step stands.
    void alive(WatchedThread thread, Clock::time_point now = Clock::now());
    // The thread is not watched until its next sign of progress (a sender whose run ended).
    void rest(WatchedThread thread);

    // Whether the thread has ever shown progress (the service: it listens).
    bool hasShownProgress(WatchedThread thread) const;
    // The first watched thread past its time at `now`, or nothing when all are alive.
    std::optional<WatchedThread> stalled(Clock::time_point now) const;

    static const char* name(WatchedThread thread);

private:
    static constexpr std::size_t kThreads = 3;
    static constexpr std::int64_t kNotWatched = INT64_MAX;

    void dueAt(WatchedThread thread, Clock::time_point due);

    // Per thread: the latest time of its next progress, in nanoseconds of Clock.
    std::array<std::atomic<std::int64_t>, kThreads> due_;
    std::array<std::atomic<bool>, kThreads> shown_;
    LivenessOptions options_;
};
