/*
 * Checks how thread progress is turned into stall verdicts, and how those verdicts and the status
 * message become notifications to a service manager. Liveness and Supervision are stepped with
 * made-up times, so spans of a minute take no real waiting, and a recording callback stands in for
 * the manager. The last two tests use the real environment variables and, for delivery, real local
 * datagram sockets.
 */
#include "app/supervision.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/dataContext.h"
#include "core/liveness.h"

namespace {

using namespace std::chrono_literals;
using Clock = Liveness::Clock;

// Well past the clock's epoch, so that tests can also use moments before it, such as kStart - 10s.
const Clock::time_point kStart = Clock::time_point() + 1000s;

// A thread's time runs out at the moment it promised to be back plus the stall limit. With a limit
// of 2 s, a beat at kStart lasts until 2 s, and a pause of 30 s lasts until 32 s.
TEST(Liveness, AThreadIsStalledOnlyPastItsTime) {
    Liveness liveness;
    liveness.configure({.stallLimit = 2s, .seam = {}});
    EXPECT_EQ(liveness.stalled(kStart + 1000s), std::nullopt) << "nothing is watched before it shows progress";
    EXPECT_FALSE(liveness.hasShownProgress(WatchedThread::service));

    struct Case {
        const char* what;
        std::function<void(Liveness&)> act;  // at kStart
        Clock::duration aliveUntil;
    };
    const Case cases[] = {
        {"a beat", [](Liveness& l) { l.beat(WatchedThread::service, kStart); }, 2s},
        {"a 30 s pause", [](Liveness& l) { l.expectWithin(WatchedThread::main, 30s, kStart); }, 32s},
        {"a pause, then a beat", [](Liveness& l) {
             // The pause alone would have lasted until 31 s; the beat replaces it, so only the 2 s
             // limit is left.
             l.expectWithin(WatchedThread::main, 30s, kStart - 1s);
             l.beat(WatchedThread::main, kStart);
         }, 2s},
        // A sign of life inside a long step (a name looked up during the link's set-up) keeps
        // the step's time, and goes on where the step would have ended.
        {"a long step, alive inside it", [](Liveness& l) {
             // The step is due at 29 s, and the 2 s limit makes that 31 s. The sign of life at
             // kStart must not shorten it to 2 s.
             l.expectWithin(WatchedThread::main, 30s, kStart - 1s);
             l.alive(WatchedThread::main, kStart);
         }, 31s},
        {"a short step, alive past its end", [](Liveness& l) {
             // The step was due 9 s before kStart, so its time was already over and the sign of
             // life starts a new 2 s.
             l.expectWithin(WatchedThread::main, 1s, kStart - 10s);
             l.alive(WatchedThread::main, kStart);
         }, 2s},
        {"alive, before anything else", [](Liveness& l) { l.alive(WatchedThread::main, kStart); }, 2s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Liveness fresh;
        fresh.configure({.stallLimit = 2s, .seam = {}});
        c.act(fresh);
        // The limit itself still counts as alive; one nanosecond more is a stall.
        EXPECT_EQ(fresh.stalled(kStart + c.aliveUntil), std::nullopt);
        EXPECT_NE(fresh.stalled(kStart + c.aliveUntil + 1ns), std::nullopt);
    }
}

TEST(Liveness, EachThreadIsJudgedAloneAndARestingOneNotAtAll) {
    Liveness liveness;
    liveness.configure({.stallLimit = 1s, .seam = {}});
    liveness.beat(WatchedThread::main, kStart);
    liveness.beat(WatchedThread::sender, kStart);
    liveness.beat(WatchedThread::service, kStart + 5s);
    // The main and sender threads both ran out at 1 s, and only one is returned: main first, then
    // sender once main has beaten again.
    EXPECT_EQ(liveness.stalled(kStart + 2s), WatchedThread::main);
    liveness.beat(WatchedThread::main, kStart + 2s);
    EXPECT_EQ(liveness.stalled(kStart + 2s), WatchedThread::sender);
    liveness.rest(WatchedThread::sender);  // its run ended
    EXPECT_EQ(liveness.stalled(kStart + 2s), std::nullopt);
    // Resting ends the watch but does not erase that the thread once made progress.
    EXPECT_TRUE(liveness.hasShownProgress(WatchedThread::sender));
}

TEST(Liveness, TheSeamSeesEverySignOfProgressBeforeItCounts) {
    Liveness liveness;
    std::vector<WatchedThread> seen;
    // The seam runs before the sign is recorded, so the thread still shows no progress inside it.
    // This holds only for a thread's first sign, which is why each thread gives just one here.
    liveness.configure({.stallLimit = 1s, .seam = [&](WatchedThread t) {
                            seen.push_back(t);
                            EXPECT_FALSE(liveness.hasShownProgress(t));
                        }});
    liveness.beat(WatchedThread::sender, kStart);
    liveness.expectWithin(WatchedThread::main, 1s, kStart);
    EXPECT_EQ(seen, (std::vector<WatchedThread>{WatchedThread::sender, WatchedThread::main}));
}

// The supervisor between a context and a recording manager, stepped by hand.
struct Supervised {
    // The watchdog period defaults to 10 s, and nullopt stands for a manager that wants no
    // keep-alives. The callback captures this object, so it must not be copied or moved.
    explicit Supervised(std::optional<std::chrono::microseconds> watchdog = 10s)
        : supervision(context, Supervision::Manager{[this](const std::string& m) { sent.push_back(m); }, watchdog}) {
        context.liveness().configure({.stallLimit = 5s, .seam = {}});
    }
    // Hands over what was sent and empties the list, so each check sees only the messages since
    // the last one.
    std::vector<std::string> take() { return std::exchange(sent, {}); }

    // Declared before supervision, which is built from the context and whose callback writes to
    // sent; members are built in this order and destroyed in reverse.
    DataContext context;
    std::vector<std::string> sent;
    Supervision supervision;
};

TEST(Supervision, ReadyOnlyOnceTheServiceTurns) {
    Supervised s;
    s.context.setMessage("before");
    s.supervision.step(kStart);
    EXPECT_TRUE(s.take().empty()) << "nothing before the service listens, not even a keep-alive";
    s.context.liveness().beat(WatchedThread::service, kStart);
    s.supervision.step(kStart);
    // Readiness and the current status travel in one message, and the first keep-alive follows in
    // the same step.
    EXPECT_EQ(s.take(), (std::vector<std::string>{"READY=1\nSTATUS=before", "WATCHDOG=1"}));
}

TEST(Supervision, StatusFollowsTheMessageOnlyWhenItChanges) {
    Supervised s(std::nullopt);  // no watchdog: no keep-alives at all
    s.context.liveness().beat(WatchedThread::service, kStart);
    s.supervision.step(kStart);
    EXPECT_EQ(s.take(), (std::vector<std::string>{"READY=1\nSTATUS="}));
    s.context.setMessage("Configuration is complete");
    s.supervision.step(kStart + 1s);
    s.supervision.step(kStart + 2s);
    // A line break separates assignments in a notification, so one inside the message has to
    // arrive as a backslash and an n.
    s.context.setMessage("Error opening : /dev/tty\nX");
    s.supervision.step(kStart + 3s);
    EXPECT_EQ(s.take(), (std::vector<std::string>{"STATUS=Configuration is complete",
                                                  "STATUS=Error opening : /dev/tty\\nX"}));
}

// With a 10 s watchdog a keep-alive is due every 5 s. The main thread announces 30 s, and the 5 s
// stall limit keeps it alive up to and including 35 s, so the keep-alive due then is the last one
// until it beats again.
TEST(Supervision, KeepAlivesTwicePerPeriodWhileAllAreAliveAndNoneWhileOneIsStalled) {
    Supervised s;
    Liveness& liveness = s.context.liveness();
    liveness.beat(WatchedThread::service, kStart);
    liveness.expectWithin(WatchedThread::main, 30s, kStart);  // a long pause is no stall
    int keepAlives = 0;
    // Takes the messages after each step and counts only the keep-alives, leaving the ready
    // message out.
    auto stepTo = [&](Clock::time_point now) {
        s.supervision.step(now);
        for (const std::string& m : s.take()) {
            keepAlives += m == "WATCHDOG=1";
        }
    };
    for (auto t = kStart; t <= kStart + 4900ms; t += 100ms) {
        liveness.beat(WatchedThread::service, t);
        stepTo(t);
    }
    EXPECT_EQ(keepAlives, 1) << "one at ready, the next 5 s later";
    // Adds the six keep-alives at 5, 10, 15, 20, 25 and 30 s to the one sent at ready.
    for (auto t = kStart + 5s; t <= kStart + 34s; t += 100ms) {
        liveness.beat(WatchedThread::service, t);
        stepTo(t);
    }
    EXPECT_EQ(keepAlives, 7);  // 0, 5, ..., 30 s
    for (auto t = kStart + 35s; t <= kStart + 60s; t += 100ms) {
        liveness.beat(WatchedThread::service, t);  // the main thread never comes back
        stepTo(t);
    }
    EXPECT_EQ(keepAlives, 8) << "35 s, when the main thread was last due, and none after";
    liveness.beat(WatchedThread::main, kStart + 61s);
    // The service thread last beat at 60 s, within its 5 s, so the main thread's beat is all that
    // was needed.
    stepTo(kStart + 61s);
    EXPECT_EQ(keepAlives, 9) << "fed again once it makes progress";
}

// The socket variable alone decides whether there is a manager. A watchdog period that is zero,
// negative or not a plain number, or one addressed to another process, drops only the watchdog.
// The period is in microseconds: 250000 equals 250 ms.
TEST(Supervision, TheManagerAndItsWatchdogComeFromTheEnvironmentSystemdSets) {
    struct Case {
        const char* notifySocket;
        const char* watchdogUsec;
        const char* watchdogPid;  // "self": this process
        bool managed;
        std::optional<std::chrono::microseconds> watchdog;
    };
    const Case cases[] = {
        {nullptr, "10000000", nullptr, false, std::nullopt},  // started by hand: nothing at all
        {"/run/systemd/notify", nullptr, nullptr, true, std::nullopt},
        {"/run/systemd/notify", "10000000", nullptr, true, 10s},
        {"/run/systemd/notify", "10000000", "self", true, 10s},
        {"/run/systemd/notify", "10000000", "1", true, std::nullopt},  // meant for another process
        {"/run/systemd/notify", "0", nullptr, true, std::nullopt},
        {"@/org/freedesktop/systemd1/notify", "250000", nullptr, true, 250ms},  // an abstract name
        {"/run/systemd/notify", "-5", nullptr, true, std::nullopt},
        {"/run/systemd/notify", "10s", nullptr, true, std::nullopt},
        {"/run/systemd/notify", "10000000", "self+1", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.notifySocket ? "managed" : "by hand") + " " + (c.watchdogUsec ? c.watchdogUsec : "-") +
                     " " + (c.watchdogPid ? c.watchdogPid : "-"));
        const auto set = [](const char* name, const char* value) {
            // A null value removes the variable, so nothing from the previous case or from the
            // surrounding environment leaks in.
            value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1);
        };
        set("NOTIFY_SOCKET", c.notifySocket);
        set("WATCHDOG_USEC", c.watchdogUsec);
        const std::string self = std::to_string(::getpid());
        // For process 123 this gives 1231, which a comparison of only the leading digits would
        // wrongly accept.
        const std::string selfPlus = self + "1";  // another number that begins like this process's
        const std::string pid = c.watchdogPid == nullptr ? "" : std::string(c.watchdogPid) == "self" ? self
                                : std::string(c.watchdogPid) == "self+1" ? selfPlus : c.watchdogPid;
        set("WATCHDOG_PID", c.watchdogPid == nullptr ? nullptr : pid.c_str());
        const std::optional<Supervision::Manager> manager = Supervision::fromEnvironment();
        EXPECT_EQ(manager.has_value(), c.managed);
        if (manager) {
            EXPECT_EQ(manager->watchdog, c.watchdog);
        }
    }
    // The environment belongs to the whole process, so tests that run later would otherwise see
    // the last case.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
        ::unsetenv(name);
    }
}

// The manager's end of the notification socket: bound to a path or an abstract name.
struct ManagerSocket {
    // Follows the two forms of local address. For a path, the length includes the closing zero
    // byte, which the zeroed structure supplies. For an abstract name the '@' becomes a zero byte
    // and nothing is added at the end, because every counted byte is part of the name: "@ab"
    // counts 3 bytes, "/ab" counts 4.
    explicit ManagerSocket(const std::string& name) : fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            ++length;
        }
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
        const timeval bound{5, 0};  // a datagram that never comes fails the test, not hangs it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    ~ManagerSocket() { ::close(fd); }
    // One call returns one datagram, so separate notifications stay separate. On failure it
    // returns a text with the reason, which then appears in the failed comparison.
    std::string receive() const {
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n < 0 ? "(nothing: " + std::string(std::strerror(errno)) + ")" : std::string(buffer, static_cast<std::size_t>(n));
    }
    const int fd;
};

TEST(Supervision, NotificationsReachTheSocketThatNotifySocketNames) {
    // The process id in the folder and in the abstract name keeps test runs at the same time
    // apart.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("halvorn-notify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "notify").string();
    const std::string abstract = "@halvorn-notify-" + std::to_string(::getpid());
    for (const std::string& name : {path, abstract}) {
        SCOPED_TRACE(name);
        // Bound before anything is sent, as a datagram needs a receiver at that address.
        const ManagerSocket manager(name);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        const std::optional<Supervision::Manager> told = Supervision::fromEnvironment();
        // Stops the test here, since the next lines dereference the optional.
        ASSERT_TRUE(told.has_value());
        told->notify("READY=1\nSTATUS=Configuration is complete");
        told->notify("WATCHDOG=1");
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Configuration is complete");
        EXPECT_EQ(manager.receive(), "WATCHDOG=1");
    }
    // Closing a socket does not delete the file that its path created, so the folder goes with
    // everything in it.
    std::filesystem::remove_all(folder);

    // Addresses of another kind, or too long for a local socket: no manager to tell.
    for (const std::string& name : {std::string("vsock:2:1234"), std::string("run/notify"), std::string("@"),
                                    "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x')}) {
        SCOPED_TRACE(name);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        // The last name fills sun_path completely and leaves no room for the closing zero byte;
        // "run/notify" is not absolute, and "@" has no name after it.
        EXPECT_FALSE(Supervision::fromEnvironment().has_value());
    }
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
