#pragma once

#include <atomic>
#include <functional>
#include <string>

// The calling thread's scheduling, as the platform gives it. Thin, so that the rules around it
// (ThreadPriority) can be tested with calls of a test's own.
struct SchedulingCalls {
    // The calling thread under SCHED_FIFO at this priority; 0, or the errno of the refusal.
    std::function<int(int priority)> toRealtime;
    // The calling thread back under normal scheduling, its nice value kept.
    std::function<void()> toNormal;
    // Whether the calling thread runs under a real-time policy.
    std::function<bool()> isRealtime;
    // The highest real-time priority the process may take by its limit (RLIMIT_RTPRIO), as
    // text; for the line that says why a priority was refused.
    std::function<std::string()> realtimeLimit;
};
SchedulingCalls systemScheduling();

// Names the calling thread (the first 15 characters), as top -H, ps -L and /proc show it.
void nameThisThread(const char* name);

// Where the daemon's threads run: the sensor's reading and the controller's sending at a
// moderate real-time priority, so that a busy computer does not hold values back; everything
// else (the passes, the service, the feedback) at normal priority, so that none of it can take
// the computer from the controller's own work. One for the process; any thread may use it.
class ThreadPriority {
public:
    // Below the kernel's interrupt threads (50 where interrupts run in threads), which bring in
    // the bytes and packages these threads wait for, and far below a controller's own loop.
    static constexpr int kDefault = 20;
    static constexpr int kHighest = 99;

    // priority 0: the daemon leaves every thread's scheduling as it was started. `say` prints
    // one line for an operator.
    ThreadPriority(int priority, std::function<void(const std::string&)> say,
                   SchedulingCalls calls = systemScheduling());
    ThreadPriority(const ThreadPriority&) = delete;
    ThreadPriority& operator=(const ThreadPriority&) = delete;

    int priority() const { return priority_; }

    // On the main thread at start-up, before any other thread starts: a daemon started under a
    // real-time policy (chrt) puts itself at normal priority, which the threads it starts
    // then take on.
    void startNormal();

    // Holds the calling thread at the real-time priority until it ends, then at normal
    // priority again. Empty (changes nothing) when off or refused.
    class Raised {
    public:
        Raised() = default;
        ~Raised();
        Raised(Raised&& other) noexcept;
        Raised& operator=(Raised&&) = delete;
        Raised(const Raised&) = delete;
        Raised& operator=(const Raised&) = delete;
        bool holds() const { return owner_ != nullptr; }

    private:
        friend class ThreadPriority;
        explicit Raised(const ThreadPriority* owner) : owner_(owner) {}
        const ThreadPriority* owner_ = nullptr;
    };
    // Where the system refuses (no limit or capability for it, a container, a service manager's
    // filter), the thread goes on at normal priority; the first refusal is said in one line.
    [[nodiscard]] Raised raise();

private:
    const int priority_;
    const std::function<void(const std::string&)> say_;
    const SchedulingCalls calls_;
    std::atomic<bool> refusalSaid_{false};
};

// The calling thread raised by `priority`, or an empty hold where there is none.
inline ThreadPriority::Raised raisedBy(ThreadPriority* priority) {
    return priority != nullptr ? priority->raise() : ThreadPriority::Raised();
}
