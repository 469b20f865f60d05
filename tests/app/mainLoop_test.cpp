#include <gtest/gtest.h>

#include <string>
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
    // Every pass starts by writing the configuration message over the previous report.
    for (const auto& m : rec.messagesAtFeedback) {
        EXPECT_EQ(m, "Configuration is complete");
    }
    EXPECT_EQ(context.getMessage(), "No matching serial port found : /dev/ttyX");
}
