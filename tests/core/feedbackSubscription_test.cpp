// The controller feedback subscription against a small controller on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/dataContext.h"
#include "sensor/protocol.h"
#include "support/fakeController.h"

namespace {

const std::vector<double> kForce{1.5, -2, 0, 0.25, 10, -0.125};
const std::vector<double> kWrench{6, 5, 4, 3, 2, 1};
const std::vector<double> kLater{9, 9, 9, 9, 9, 9};

std::vector<double> twelve(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

FeedbackOptions fastOptions(int port, useconds_t retryPauseUs = 0) {
    FeedbackOptions options;
    options.rtsiPort = port;
    options.retryPauseUs = retryPauseUs;
    options.silenceLimitMs = 200;
    return options;
}

std::unique_ptr<DataContext> contextFor(const FeedbackOptions& options, int type = 1) {
    auto context = std::make_unique<DataContext>(options);
    context->setRtsiHost("127.0.0.1");
    context->setProtocol(protocolForType(type));
    return context;
}

bool waitUntil(const std::function<bool()>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(FeedbackSubscription, ValuesFlowAndOnlyOneSubscriptionRunsAtATime) {
    FakeController controller;
    auto context = contextFor(fastOptions(controller.port()));
    EXPECT_TRUE(context->getActualTcpForce().empty());

    controller.streamOutputs(twelve(kForce, kWrench));
    context->loadData();
    context->loadData();  // a second pass while the first subscription receives
    ASSERT_TRUE(controller.waitFor([&] { return context->getFtRawWrench() == kWrench; }));
    EXPECT_EQ(context->getActualTcpForce(), kForce);
    EXPECT_EQ(controller.connections(), 1);

    // The controller drops the connection: the subscription ends, and the next pass
    // subscribes anew.
    controller.dropClients();
    controller.streamOutputs(twelve(kLater, kWrench));
    bool resubscribed = controller.waitFor([&] {
        context->loadData();
        return context->getActualTcpForce() == kLater;
    });
    EXPECT_TRUE(resubscribed);
    EXPECT_EQ(controller.connections(), 2);
}

// With a retry pause (the daemon's) the thread starts the next subscription itself, whatever
// the sensor type: with the null type too, and without holding up the caller.
TEST(FeedbackSubscription, EveryTypeSubscribesOnItsOwnThreadAndComesBackAfterADrop) {
    for (int type : {1, -1}) {
        SCOPED_TRACE(type);
        FakeController controller;
        auto context = contextFor(fastOptions(controller.port(), 20000), type);
        controller.streamOutputs(twelve(kForce, kWrench));
        const auto before = std::chrono::steady_clock::now();
        context->loadData();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
        ASSERT_TRUE(controller.waitFor([&] { return context->getActualTcpForce() == kForce; }));

        controller.dropClients();  // no pass comes: a sensor streams, or passes are far apart
        controller.streamOutputs(twelve(kLater, kWrench));
        EXPECT_TRUE(controller.waitFor([&] { return context->getActualTcpForce() == kLater; }));
        EXPECT_EQ(controller.connections(), 2);
    }
}

// After a drop the controller is not back at once: the next tries come every dropRetryUs, not
// one whole retry pause later.
TEST(FeedbackSubscription, AfterADropRetriesSoonWithinOnePause) {
    FakeController controller;
    FeedbackOptions options = fastOptions(controller.port(), 30000000);
    options.dropRetryUs = 20000;
    auto context = contextFor(options);
    controller.streamOutputs(twelve(kForce, kWrench));
    context->loadData();
    ASSERT_TRUE(controller.waitFor([&] { return context->getActualTcpForce() == kForce; }));

    controller.refuseNext(2);
    controller.dropClients();
    controller.streamOutputs(twelve(kLater, kWrench));
    EXPECT_TRUE(controller.waitFor([&] { return context->getActualTcpForce() == kLater; }, 2000));
    EXPECT_EQ(controller.connections(), 4);
}

// The controller numbers the recipe 0: a failed receive must not pass for a package of it.
TEST(FeedbackSubscription, RecipeIdZeroEndsOnADropAndSubscribesAgain) {
    FakeController controller;
    controller.answerRecipeId(0);
    auto context = contextFor(fastOptions(controller.port(), 20000));
    controller.streamOutputs(twelve(kForce, kWrench));
    context->loadData();
    ASSERT_TRUE(controller.waitFor([&] { return context->getActualTcpForce() == kForce; }));

    controller.dropClients();
    controller.streamOutputs(twelve(kLater, kWrench));
    EXPECT_TRUE(controller.waitFor([&] { return context->getActualTcpForce() == kLater; }));
    EXPECT_EQ(controller.connections(), 2);
}

// A controller that goes silent without closing: the subscription ends after the silence
// limit and the next one is started.
TEST(FeedbackSubscription, SilenceEndsTheSubscription) {
    FakeController controller;
    auto context = contextFor(fastOptions(controller.port(), 20000));
    controller.streamOutputs(twelve(kForce, kWrench));
    testing::internal::CaptureStdout();
    context->loadData();
    ASSERT_TRUE(controller.waitFor([&] { return context->getActualTcpForce() == kForce; }));
    controller.streamOutputs({});
    EXPECT_TRUE(controller.waitFor([&] { return controller.connections() >= 2; }, 3000));
    context.reset();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("No controller feedback for 200 ms\n"), std::string::npos);
}

// A package too short for the recipe is dropped whole, and said once per connection.
TEST(FeedbackSubscription, ShortPackagesChangeNothing) {
    FakeController controller;
    auto context = contextFor(fastOptions(controller.port()));
    controller.streamOutputs(twelve(kForce, kWrench));
    testing::internal::CaptureStdout();
    context->loadData();
    ASSERT_TRUE(controller.waitFor([&] { return context->getFtRawWrench() == kWrench; }));

    // Six values where the recipe has twelve: a new force and no wrench.
    controller.streamOutputs(kLater);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // some 25 short packages
    EXPECT_EQ(context->getActualTcpForce(), kForce);
    EXPECT_EQ(context->getFtRawWrench(), kWrench);
    controller.dropClients();
    context.reset();
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string line = "Feedback data package too short: 52 bytes, 100 expected; dropped\n";
    const auto first = output.find(line);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
}

TEST(FeedbackSubscription, AnUnreachableControllerIsReportedAndTheThreadEnds) {
    auto context = contextFor(fastOptions(1), -1);  // nothing listens on port 1
    testing::internal::CaptureStdout();
    context->loadData();
    ASSERT_TRUE(waitUntil([&] { return !context->subscriptionRunning(); }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connect fail\n");
}
