#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/liveness.h"

class DataContext;

// Tells the service manager that started the daemon (systemd's notification socket) that the
// service is ready once it listens, the status message whenever it changes, and, while every
// watched thread makes progress, that the daemon is alive (the watchdog's keep-alive, twice
// per watchdog period). Started by anything else, it does nothing and runs no thread.
class Supervision {
public:
    using Clock = Liveness::Clock;
    // Sends one notification ("READY=1", "STATUS=...", "WATCHDOG=1").
    using Notify = std::function<void(const std::string&)>;

    struct Manager {
        Notify notify;
        // The watchdog period the manager asked for; nothing when it watches nothing.
        std::optional<std::chrono::microseconds> watchdog;
    };
    // The manager from the environment as systemd sets it (NOTIFY_SOCKET, WATCHDOG_USEC,
    // WATCHDOG_PID); nothing when the daemon was not started by one, or when the socket is
    // of a kind it cannot reach (said on standard error).
    static std::optional<Manager> fromEnvironment();

    explicit Supervision(DataContext& context, std::optional<Manager> manager = fromEnvironment());
    ~Supervision();
    Supervision(const Supervision&) = delete;
    Supervision& operator=(const Supervision&) = delete;

    // Starts the thread that looks every tick(); nothing without a manager.
    void start();

    // One look at `now`: what the manager is to be told. The thread calls it; tests too.
    void step(Clock::time_point now);
    // How often the thread looks: the status is passed on within this, and the keep-alive
    // is sent on time.
    Clock::duration tick() const;

private:
    void run();

    DataContext& context_;
    const std::optional<Manager> manager_;
    bool ready_ = false;
    std::string status_;
    Clock::time_point nextKeepAlive_;
    std::optional<WatchedThread> reportedStall_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
