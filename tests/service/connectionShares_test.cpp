// Who is served first and who gives way to a newcomer, as rules.
#include <gtest/gtest.h>

#include "service/connectionShares.h"

namespace {

using Doing = ConnectionShare::Doing;
using namespace std::chrono_literals;

const auto kThen = std::chrono::steady_clock::time_point() + 1000s;

TEST(ConnectionShares, WhoGivesWayFirst) {
    // Each gives way before every one after it.
    const ConnectionShare order[] = {
        {Doing::draining, true, 0.1, kThen},
        {Doing::reading, true, 0.1, kThen - 5s},  // dripping a request for five seconds
        {Doing::idle, false, 0.0, kThen - 2s},    // connected two seconds ago, nothing sent
        {Doing::reading, false, 0.0, kThen},      // its first request coming in now
        {Doing::writing, true, 60.0, kThen},      // a heavy answer going out
        {Doing::idle, true, 40.0, kThen},         // a heavy client between requests
        {Doing::idle, true, 0.1, kThen - 9s},     // a front end, idle the longest
        {Doing::writing, true, 0.1, kThen - 1s},  // a front end taking its answer
        {Doing::idle, true, 0.1, kThen},          // a front end, just answered
    };
    for (std::size_t i = 0; i < std::size(order); ++i) {
        for (std::size_t j = i + 1; j < std::size(order); ++j) {
            EXPECT_TRUE(givesWayBefore(order[i], order[j])) << i << " before " << j;
            EXPECT_FALSE(givesWayBefore(order[j], order[i])) << j << " not before " << i;
        }
    }
}

TEST(ConnectionShares, OfThoseThatCameTogetherTheLastGivesWay) {
    // A search from the front keeps the last one equal: the newest of a burst, not the first.
    const ConnectionShare first{Doing::idle, false, 0.0, kThen};
    const ConnectionShare second = first;
    EXPECT_TRUE(givesWayBefore(second, first));
}

TEST(ConnectionShares, CostFollowsRecentRequestsAndFallsWhileWaiting) {
    double cost = 0.0;
    for (int i = 0; i < 10; ++i) {
        cost = costAfterServing(cost, 40.0);
    }
    EXPECT_NEAR(cost, 40.0, 0.1);
    EXPECT_NEAR(costAfterServing(cost, 0.0), 20.0, 0.1);
    // A client left waiting turn after turn comes before one of a few milliseconds soon.
    int turns = 0;
    while (cost > 1.0) {
        cost = costAfterWaiting(cost);
        ++turns;
    }
    EXPECT_LE(turns, 6);
}

}  // namespace
