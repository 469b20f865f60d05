#include "app/supervision.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>

#include "core/dataContext.h"
#include "core/threadPriority.h"
#include "log/console.h"

std::optional<Supervision::Manager> Supervision::fromEnvironment() {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) {
        return std::nullopt;
    }
    Manager manager;
    // A failed send changes nothing for the daemon: the manager then sees no keep-alive.
    manager.notify = [](const std::string& message) { sd_notify(0, message.c_str()); };
    std::uint64_t periodUs = 0;
    if (sd_watchdog_enabled(0, &periodUs) > 0 && periodUs > 0) {
        manager.watchdog = std::chrono::microseconds(periodUs);
    }
    return manager;
}

Supervision::Supervision(DataContext& context, std::optional<Manager> manager)
    : context_(context), manager_(std::move(manager)) {}

Supervision::~Supervision() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Supervision::start() {
    if (manager_ && !thread_.joinable()) {
        thread_ = std::thread(&Supervision::run, this);
    }
}

Supervision::Clock::duration Supervision::tick() const {
    Clock::duration tick = std::chrono::milliseconds(250);
    if (manager_ && manager_->watchdog) {
        // Four looks per keep-alive interval keep each keep-alive within a quarter of it.
        tick = std::min<Clock::duration>(tick, *manager_->watchdog / 8);
    }
    return std::max<Clock::duration>(tick, std::chrono::milliseconds(1));
}

void Supervision::run() {
    nameThisThread("halvornd-watch");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        step(Clock::now());
        lock.lock();
        wake_.wait_for(lock, tick(), [this] { return stopping_; });
    }
}

void Supervision::step(Clock::time_point now) {
    if (!manager_) {
        return;
    }
    Liveness& liveness = context_.liveness();
    // The status message may hold a device or host name as sent: one line, escaped.
    const std::string status = console::escaped(context_.getMessage());
    if (!ready_) {
        // The service thread turns only once its socket listens: from then on a front end
        // can configure the daemon.
        if (!liveness.hasShownProgress(WatchedThread::service)) {
            return;
        }
        manager_->notify("READY=1\nSTATUS=" + status);
        ready_ = true;
        status_ = status;
        nextKeepAlive_ = now;
    } else if (status != status_) {
        manager_->notify("STATUS=" + status);
        status_ = status;
    }
    if (!manager_->watchdog || now < nextKeepAlive_) {
        return;
    }
    const std::optional<WatchedThread> stalled = liveness.stalled(now);
    if (!stalled) {
        manager_->notify("WATCHDOG=1");
        nextKeepAlive_ = now + *manager_->watchdog / 2;
        if (reportedStall_) {
            console::printErrorLine(std::string("halvornd: the ") + Liveness::name(*reportedStall_) +
                                    " makes progress again; the watchdog is fed again");
            reportedStall_.reset();
        }
    } else if (stalled != reportedStall_) {
        // Said once: the manager ends the daemon when the watchdog period has passed.
        console::printErrorLine(std::string("halvornd: the ") + Liveness::name(*stalled) +
                                " has made no progress in time; the watchdog is no longer fed");
        reportedStall_ = stalled;
    }
}
