/*
 * Tests how ThreadPriority raises a thread to real-time priority and gives it back. raise()
 * returns a Raised hold, and the end of that hold puts the thread back to normal if the raise was
 * granted. Most tests run on FakeScheduling, which records the calls and can refuse them, so they
 * need no rights. One test uses the system's own calls and accepts either outcome, and the last
 * covers thread names.
 */
#include "core/threadPriority.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

// The platform as a test sees it: every call recorded, a refusal when asked for.
struct FakeScheduling {
    // An errno value that the raise call answers with; 0 means granted.
    int refusal = 0;
    bool startedRealtime = false;
    std::vector<std::string> calls;
    std::vector<std::string> said;

    // The functions keep a pointer to this object, so it must outlive the ThreadPriority made from
    // it and must not move; the tests declare it first. The last function supplies the limit that
    // a refusal quotes as "RLIMIT_RTPRIO 0".
    SchedulingCalls scheduling() {
        return {[this](int priority) {
                    calls.push_back("realtime " + std::to_string(priority));
                    return refusal;
                },
                [this] { calls.push_back("normal"); },
                [this] { return startedRealtime; },
                [] { return std::string("0"); }};
    }
    ThreadPriority make(int priority) {
        return ThreadPriority(priority, [this](const std::string& line) { said.push_back(line); }, scheduling());
    }
};

TEST(ThreadPriority, ARaisedThreadIsAtItsPriorityUntilTheHoldEndsThenNormal) {
    FakeScheduling platform;
    ThreadPriority priority = platform.make(20);
    {
        const ThreadPriority::Raised raised = priority.raise();
        EXPECT_TRUE(raised.holds());
        EXPECT_EQ(platform.calls, (std::vector<std::string>{"realtime 20"}));
    }
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"realtime 20", "normal"}));
    EXPECT_TRUE(platform.said.empty());
}

TEST(ThreadPriority, ARefusalIsSaidOnceAndTheThreadsGoOnAsTheyAre) {
    FakeScheduling platform;
    platform.refusal = EPERM;
    ThreadPriority priority = platform.make(20);
    for (int run = 0; run < 3; ++run) {  // the reading and the sending thread of each run
        const ThreadPriority::Raised reading = priority.raise();
        const ThreadPriority::Raised sending = priority.raise();
        EXPECT_FALSE(reading.holds());
        EXPECT_FALSE(sending.holds());
    }
    // Three runs of two threads make six requests: a refusal does not stop later threads from
    // asking, it only silences the message. No "normal" appears, because a hold that was not
    // granted has nothing to undo.
    EXPECT_EQ(platform.calls, std::vector<std::string>(6, "realtime 20"));  // nothing to give back
    ASSERT_EQ(platform.said.size(), 1u);
    EXPECT_EQ(platform.said[0],
              "halvornd: real-time priority 20 refused (Operation not permitted, RLIMIT_RTPRIO 0): the sensor's "
              "reading and the controller's sending run at normal priority");
}

// startNormal() acts only when a priority is set and the process began under a real-time policy.
// With priority 0 both it and raise() make no call, even in a process started real-time.
TEST(ThreadPriority, OffChangesNoThreadAndAStartUnderARealtimePolicyEndsAtNormal) {
    struct Case {
        int priority;
        bool startedRealtime;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {0, false, {}},
        {0, true, {}},  // off: as the operator started it
        {20, false, {}},
        {20, true, {"normal"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.priority) + (c.startedRealtime ? " started real-time" : ""));
        FakeScheduling platform;
        platform.startedRealtime = c.startedRealtime;
        ThreadPriority priority = platform.make(c.priority);
        priority.startNormal();
        // Raising is tried only when off; with priority 20 it would add "realtime 20" to the calls
        // compared below.
        if (c.priority == 0) {
            EXPECT_FALSE(priority.raise().holds());
        }
        EXPECT_EQ(platform.calls, c.calls);
    }
}

TEST(ThreadPriority, AHoldMovesWithoutGivingBackTwice) {
    FakeScheduling platform;
    ThreadPriority priority = platform.make(5);
    {
        ThreadPriority::Raised first = priority.raise();
        // The second hold is destroyed before the first. It gives the priority back, and the
        // emptied first one must then do nothing, or "normal" would be recorded twice.
        const ThreadPriority::Raised second(std::move(first));
        EXPECT_TRUE(second.holds());
    }
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"realtime 5", "normal"}));
    EXPECT_FALSE(raisedBy(nullptr).holds());
}

int policyOfThisThread() {
    // Linux reports the reset-on-fork flag in the same number as the policy, so it is masked out
    // before comparing.
    return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}

// The platform's own calls, on a thread of the test's: granted where the system permits it
// (root, or RLIMIT_RTPRIO), and either way the thread ends at normal priority, and a thread it
// starts meanwhile begins at normal priority.
TEST(ThreadPriority, OnThisSystemAThreadTakesThePriorityOrIsToldWhyNot) {
    std::vector<std::string> said;
    ThreadPriority priority(3, [&](const std::string& line) { said.push_back(line); });
    // -1 is no policy, so a value that was not filled in cannot pass for one.
    int policyRaised = -1;
    int priorityRaised = -1;
    int policyOfChild = -1;
    int policyAfter = -1;
    bool held = false;
    // A thread of its own keeps the change away from the test runner's thread. Its results are
    // read after join(), so they need no lock.
    std::thread([&] {
        {
            const ThreadPriority::Raised raised = priority.raise();
            held = raised.holds();
            sched_param param{};
            policyRaised = policyOfThisThread();
            ::sched_getparam(0, &param);
            priorityRaised = param.sched_priority;
            // A new thread normally inherits its creator's policy, so this one, started while the
            // hold lasts, shows whether the raise is kept from spreading.
            std::thread([&] { policyOfChild = policyOfThisThread(); }).join();
        }
        policyAfter = policyOfThisThread();
    }).join();
    EXPECT_EQ(policyOfChild, SCHED_OTHER);
    EXPECT_EQ(policyAfter, SCHED_OTHER);
    if (held) {
        EXPECT_EQ(policyRaised, SCHED_FIFO);
        EXPECT_EQ(priorityRaised, 3);
        EXPECT_TRUE(said.empty());
    } else {
        EXPECT_EQ(policyRaised, SCHED_OTHER);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("real-time priority 3 refused ("), std::string::npos) << said[0];
    }
}

// Linux keeps 15 characters and a terminating null, and pthread_setname_np() refuses a longer name
// instead of cutting it, so the cut has to come first. The buffer of 32 has room to spare and does
// not do the cutting itself.
TEST(ThreadPriority, ALongNameIsCutToWhatTheKernelKeeps) {
    char name[32] = {};
    std::thread([&] {
        nameThisThread("halvornd-a-name-longer-than-fifteen");
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
    }).join();
    EXPECT_STREQ(name, "halvornd-a-name");
}

}  // namespace
