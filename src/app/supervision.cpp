#include "app/supervision.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/dataContext.h"
#include "core/threadPriority.h"
#include "log/console.h"

namespace {

// The service manager's notification socket, spoken to as systemd documents the protocol
// (sd_notify(3)): one datagram per notification to the address in NOTIFY_SOCKET, a file
// system path or, after '@', a name in the abstract namespace. Spoken directly so the daemon
// needs no library of the manager's and links statically.
class NotifySocket {
public:
    // The socket for an address as NOTIFY_SOCKET gives it; nothing for an address of another
    // kind or one too long for a local socket.
    static std::shared_ptr<NotifySocket> open(const std::string& name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const bool abstract = !name.empty() && name[0] == '@';
        // A path ends with a zero byte inside the address; an abstract name is as long as the
        // address says.
        if (name.size() < 2 || (name[0] != '/' && !abstract) || name.size() + (abstract ? 0 : 1) > sizeof(address.sun_path)) {
            return nullptr;
        }
        std::memcpy(address.sun_path, name.data(), name.size());
        if (abstract) {
            address.sun_path[0] = '\0';
        }
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return nullptr;
        }
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
        return std::shared_ptr<NotifySocket>(new NotifySocket(fd, address, length));
    }

    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // A failed send changes nothing for the daemon: the manager then sees no keep-alive.
    void send(const std::string& message) const {
        ssize_t sent = 0;
        do {
            sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address_), length_);
        } while (sent < 0 && errno == EINTR);
    }

private:
    NotifySocket(int fd, const sockaddr_un& address, socklen_t length) : fd_(fd), address_(address), length_(length) {}

    const int fd_;
    const sockaddr_un address_;
    const socklen_t length_;
};

// A whole decimal number without sign, or nothing.
std::optional<unsigned long long> decimal(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// The watchdog period WATCHDOG_USEC asks for, unless WATCHDOG_PID names another process (the
// variables were inherited by a child); nothing without one.
std::optional<std::chrono::microseconds> watchdogPeriod() {
    const std::optional<unsigned long long> periodUs = decimal(std::getenv("WATCHDOG_USEC"));
    if (!periodUs || *periodUs == 0 || *periodUs > static_cast<unsigned long long>(std::chrono::microseconds::max().count())) {
        return std::nullopt;
    }
    if (const char* pidText = std::getenv("WATCHDOG_PID"); pidText != nullptr) {
        const std::optional<unsigned long long> pid = decimal(pidText);
        if (!pid || *pid != static_cast<unsigned long long>(::getpid())) {
            return std::nullopt;
        }
    }
    return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*periodUs));
}

}  // namespace

std::optional<Supervision::Manager> Supervision::fromEnvironment() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) {
        return std::nullopt;
    }
    const std::shared_ptr<NotifySocket> socket = NotifySocket::open(name);
    if (!socket) {
        console::printErrorLine("halvornd: NOTIFY_SOCKET=" + console::escaped(name) +
                                " is no local socket this daemon can reach; the service manager is not told");
        return std::nullopt;
    }
    Manager manager;
    manager.notify = [socket](const std::string& message) { socket->send(message); };
    manager.watchdog = watchdogPeriod();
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
