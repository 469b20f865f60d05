/*
 * Plays scripted connection lives against LinkPolicy and checks what it decides at each step: send
 * the next value, drop it, or give the link up. The steps of a case run in order on one policy
 * object, because a decision depends on the sends and acknowledgements before it. Time is passed
 * in as an offset from t0, so nothing sleeps and the results don't depend on the machine. After a
 * send verdict the test reports the new stream position through sent(), as a caller does once the
 * bytes are written.
 */
#include "sensor/linkPolicy.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Verdict = LinkPolicy::Verdict;

const LinkPolicy::Clock::time_point t0{};

LinkReading reading(int unacknowledged, int unsent, std::uint64_t bytesSent, bool closed = false) {
    LinkReading link;
    link.unacknowledged = unacknowledged;
    link.unsent = unsent;
    link.bytesSent = bytesSent;
    link.closed = closed;
    return link;
}

// One step of a connection's life: what the socket says at `at`, and what the policy decides.
// After a send verdict the test hands a value of 100 bytes to the kernel.
struct Step {
    std::chrono::milliseconds at;
    LinkReading link;
    Verdict expected;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

class LinkPolicyCases : public ::testing::TestWithParam<Case> {};

TEST_P(LinkPolicyCases, DecidesAsTheConnectionStands) {
    // The first limit is the stall limit, the second the age limit: a value sent at 0 ms and never
    // acknowledged gives a drop at 101 ms and a lost link at 150 ms.
    LinkPolicy policy(150ms, 100ms, t0);
    std::uint64_t sent = 0;
    for (const Step& step : GetParam().steps) {
        const Verdict verdict = policy.decide(step.link, t0 + step.at);
        EXPECT_EQ(verdict, step.expected) << GetParam().what << " at " << step.at.count() << " ms";
        if (verdict == Verdict::send) {
            // sent() takes the stream position behind the value, not its length: with 100 bytes
            // already sent, the next value ends at 200.
            sent = step.link.bytesSent + 100;
            policy.sent(sent, t0 + step.at);
        }
    }
}

// In the sixth case 200 - 50 = 150 bytes are acknowledged at 200 ms, so the link is kept, but the
// value sent at 60 ms is still partly in flight and 140 ms old, hence the drop. The tests are
// named by index because a gtest name can't hold the spaces of `what`.
INSTANTIATE_TEST_SUITE_P(
    Connections, LinkPolicyCases,
    ::testing::Values(
        Case{"every value acknowledged before the next",
             {{0ms, reading(0, 0, 0), Verdict::send}, {4ms, reading(0, 0, 100), Verdict::send},
              {8ms, reading(0, 0, 200), Verdict::send}}},
        // A controller that reads once per cycle acknowledges late; values in flight younger
        // than the age limit are no reason to wait.
        Case{"in flight but young",
             {{0ms, reading(0, 0, 0), Verdict::send}, {4ms, reading(100, 0, 100), Verdict::send},
              {8ms, reading(200, 0, 200), Verdict::send}, {12ms, reading(0, 0, 300), Verdict::send}}},
        Case{"a value not yet left the socket holds the next back",
             {{0ms, reading(0, 0, 0), Verdict::send}, {4ms, reading(100, 40, 100), Verdict::drop},
              {8ms, reading(0, 0, 100), Verdict::send}}},
        Case{"the oldest in flight past the age limit",
             {{0ms, reading(0, 0, 0), Verdict::send}, {50ms, reading(100, 0, 100), Verdict::send},
              {101ms, reading(200, 0, 200), Verdict::drop}, {120ms, reading(0, 0, 200), Verdict::send}}},
        Case{"nothing acknowledged for the stall limit",
             {{0ms, reading(0, 0, 0), Verdict::send}, {101ms, reading(100, 0, 100), Verdict::drop},
              {149ms, reading(100, 0, 100), Verdict::drop}, {150ms, reading(100, 0, 100), Verdict::linkLost}}},
        Case{"acknowledgements that move on keep the link",
             {{0ms, reading(0, 0, 0), Verdict::send}, {60ms, reading(100, 0, 100), Verdict::send},
              {120ms, reading(200, 0, 200), Verdict::drop}, {200ms, reading(50, 0, 200), Verdict::drop},
              {260ms, reading(0, 0, 200), Verdict::send}}},
        Case{"a closed connection or no socket",
             {{0ms, reading(0, 0, 0), Verdict::send}, {4ms, reading(100, 0, 100, true), Verdict::linkLost},
              {8ms, reading(-1, -1, 100), Verdict::linkLost}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

}  // namespace
