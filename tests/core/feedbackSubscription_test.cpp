// The controller feedback subscription against a small controller on loopback.
#include <gtest/gtest.h>

#include <vector>

#include "core/dataContext.h"
#include "sensor/protocol.h"
#include "support/fakeController.h"

namespace {

const std::vector<double> kForce{1.5, -2, 0, 0.25, 10, -0.125};
const std::vector<double> kWrench{6, 5, 4, 3, 2, 1};

std::vector<double> twelve(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

}  // namespace

TEST(FeedbackSubscription, ValuesFlowAndOnlyOneSubscriptionRunsAtATime) {
    FakeController controller;
    DataContext context(FeedbackOptions{controller.port(), 1000});
    context.setRtsiHost("127.0.0.1");
    context.setProtocol(protocolForType(1));
    EXPECT_TRUE(context.getActualTcpForce().empty());

    controller.streamOutputs(twelve(kForce, kWrench));
    context.loadData();
    context.loadData();  // a second pass while the first subscription receives
    ASSERT_TRUE(controller.waitFor([&] { return context.getFtRawWrench() == kWrench; }));
    EXPECT_EQ(context.getActualTcpForce(), kForce);
    EXPECT_EQ(controller.connections(), 1);

    // The controller drops the connection: the subscription ends, and the next pass
    // subscribes anew.
    controller.dropClients();
    const std::vector<double> later{9, 9, 9, 9, 9, 9};
    controller.streamOutputs(twelve(later, kWrench));
    bool resubscribed = controller.waitFor([&] {
        context.loadData();
        return context.getActualTcpForce() == later;
    });
    EXPECT_TRUE(resubscribed);
    EXPECT_EQ(controller.connections(), 2);

    // The subscription thread must be gone before the context is.
    controller.dropClients();
    ASSERT_TRUE(controller.waitFor([&] { return !context.subscriptionRunning(); }));
}

TEST(FeedbackSubscription, WithARetryPauseAnEndedSubscriptionStartsTheNextOneItself) {
    FakeController controller;
    FeedbackOptions options{controller.port(), 1000};
    options.retryPauseUs = 20000;
    DataContext context(options);
    context.setRtsiHost("127.0.0.1");
    context.setProtocol(protocolForType(1));
    controller.streamOutputs(twelve(kForce, kWrench));
    context.loadData();
    ASSERT_TRUE(controller.waitFor([&] { return context.getActualTcpForce() == kForce; }));

    // Dropped while the sensor streams, so no pass calls loadData again.
    controller.dropClients();
    const std::vector<double> later{9, 9, 9, 9, 9, 9};
    controller.streamOutputs(twelve(later, kWrench));
    EXPECT_TRUE(controller.waitFor([&] { return context.getActualTcpForce() == later; }));
    EXPECT_EQ(controller.connections(), 2);

    // The null protocol wants the subscription on the main thread: the thread stops retrying.
    context.setProtocol(protocolForType(-1));
    controller.dropClients();
    ASSERT_TRUE(controller.waitFor([&] { return !context.subscriptionRunning(); }));
}

TEST(FeedbackSubscription, NullProtocolRunsOnTheCallingThreadAndReturnsWhenTheControllerIsAway) {
    DataContext context(FeedbackOptions{1, 1000});  // nothing listens on port 1
    context.setRtsiHost("127.0.0.1");
    context.setProtocol(protocolForType(-1));
    testing::internal::CaptureStdout();
    context.loadData();  // returns: the connection failed
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connect fail\n");
}
