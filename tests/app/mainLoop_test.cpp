#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/mainLoop.h"
#include "core/dataContext.h"
#include "sensor/protocol.h"

namespace {

constexpr LoopTimings kFast{200, 200};

struct Recorder {
    std::vector<std::string> steps;
    std::vector<std::string> messagesAtFeedback;
};

}  // namespace

TEST(MainLoop, NothingHappensBeforeConfiguration) {
    DataContext context;
    Recorder rec;
    MainLoop loop(
        context, [&] { rec.steps.push_back("feedback"); }, [&] { rec.steps.push_back("acquisition"); }, kFast);
    int polls = 0;
    loop.run([&] { return ++polls <= 50; });
    EXPECT_TRUE(rec.steps.empty());
    EXPECT_EQ(context.getMessage(), "");
}

TEST(MainLoop, PassesRunInOrderAndRepeatOnceConfigured) {
    DataContext context;
    Recorder rec;
    int polls = 0;
    MainLoop loop(
        context,
        [&] {
            rec.steps.push_back("feedback");
            rec.messagesAtFeedback.push_back(context.getMessage());
        },
        [&] {
            rec.steps.push_back("acquisition");
            context.setMessage("No matching serial port found : /dev/ttyX");
        },
        kFast);
    loop.run([&] {
        // Configure after a few idle polls, as set_config would from another thread.
        if (++polls == 5) {
            context.setRtsiHost("127.0.0.1");
            context.setProtocol(protocolForType(0));
            context.setPortName("ttyX");
            context.setIsConfigured(true);
        }
        return rec.steps.size() < 6;
    });
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"feedback", "acquisition", "feedback", "acquisition",
                                                   "feedback", "acquisition"}));
    // The first pass of a configuration announces it; later ones keep the last report while
    // they retry.
    EXPECT_EQ(rec.messagesAtFeedback, (std::vector<std::string>{"Configuration is complete",
                                                                 "No matching serial port found : /dev/ttyX",
                                                                 "No matching serial port found : /dev/ttyX"}));
    EXPECT_EQ(context.getMessage(), "No matching serial port found : /dev/ttyX");
}

// Passes start one period apart from start to start: a pass that ran longer than the period (a
// run that streamed) is followed at once, so a fault that ends costs no more than a period.
TEST(MainLoop, PassesArePacedFromStartToStartAndALongOneIsFollowedAtOnce) {
    using Clock = std::chrono::steady_clock;
    const LoopTimings timings{200, 300000};
    DataContext context;
    context.setRtsiHost("127.0.0.1");
    context.setProtocol(protocolForType(0));
    context.setPortName("ttyX");
    context.setIsConfigured(true);
    std::vector<Clock::time_point> starts;
    MainLoop loop(
        context, [] {},
        [&] {
            starts.push_back(Clock::now());
            if (starts.size() == 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
        },
        timings);
    loop.run([&] { return starts.size() < 3; });
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[1] - starts[0], std::chrono::milliseconds(300)) << "a failing pass followed before the period";
    // The second pass ran 400 ms: no pause after it (a full period on top would be 700 ms).
    EXPECT_LT(starts[2] - starts[1], std::chrono::milliseconds(650));
}
