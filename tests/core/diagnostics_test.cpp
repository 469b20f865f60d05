// The daemon's diagnostics under a clock the test moves: states worked out from the hooks and
// the times, exact per-second rates, and writers that never wait for a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/diagnostics.h"

namespace {

// Time in microseconds that moves only when a test advances it. It starts at 5000000000, which is
// 5000 s and a whole second, so ages and rates can be checked exactly.
class ManualClock {
public:
    std::int64_t now() const { return us_; }
    void advanceMs(std::int64_t ms) { us_ += ms * 1000; }

private:
    std::atomic<std::int64_t> us_{5000000000};
};

class DiagnosticsTest : public ::testing::Test {
protected:
    // Declared before diagnostics because members are built in this order and destroyed in
    // reverse: the callback below uses the clock, which must exist for as long as diagnostics
    // does.
    ManualClock clock;
    // The first callback drives ages, states and rates. The second is a fixed time of day, which
    // comes back as timeUs of the packages in the ring.
    Diagnostics diagnostics{[this] { return clock.now(); }, [] { return std::int64_t{1700000000000000}; }};

    DiagnosticsSnapshot snap() const { return diagnostics.snapshot(); }
};

TEST_F(DiagnosticsTest, BeforeAnythingRanEverythingIsIdleAndNothingIsOld) {
    clock.advanceMs(1500);
    const auto s = snap();
    EXPECT_DOUBLE_EQ(s.uptimeS, 1.5);
    EXPECT_EQ(s.sensorState, "idle");
    EXPECT_EQ(s.controllerInputState, "idle");
    EXPECT_EQ(s.feedbackState, "idle");
    // -1 stands for no frame so far, which keeps it apart from an age of 0 ms.
    EXPECT_EQ(s.newestFrameAgeMs, -1);
    EXPECT_EQ(s.newestFeedbackAgeMs, -1);
    EXPECT_TRUE(s.newestValues.empty());
    EXPECT_EQ(s.engineRuns, 0u);
}

TEST_F(DiagnosticsTest, SensorGoesFromOpeningToStreamingToSilentAndBack) {
    diagnostics.runStarted();
    EXPECT_EQ(snap().sensorState, "opening");
    EXPECT_EQ(snap().controllerInputState, "connecting");
    diagnostics.controllerLinkUp();
    EXPECT_EQ(snap().controllerInputState, "up");
    diagnostics.sensorOpened();
    clock.advanceMs(100);
    EXPECT_EQ(snap().sensorState, "opening");  // no frame yet, but not for long
    diagnostics.framesFound();
    clock.advanceMs(200);
    EXPECT_EQ(snap().sensorState, "streaming");
    EXPECT_EQ(snap().newestFrameAgeMs, 200);
    // The limit is inclusive: at 200 ms the sensor still counts as streaming, and this one
    // millisecond more makes it silent.
    clock.advanceMs(1);
    EXPECT_EQ(snap().sensorState, "silent");
    diagnostics.framesFound();
    EXPECT_EQ(snap().sensorState, "streaming");
}

TEST_F(DiagnosticsTest, ASensorThatNeverSendsIsSilentSoon) {
    diagnostics.runStarted();
    diagnostics.controllerLinkUp();
    diagnostics.framesFound();  // a frame of an earlier run does not count for this one
    diagnostics.runEnded("Error from read: -1", false);
    clock.advanceMs(10);
    diagnostics.runStarted();
    diagnostics.controllerLinkUp();
    diagnostics.sensorOpened();
    clock.advanceMs(100);
    EXPECT_EQ(snap().sensorState, "opening");
    // Now 201 ms have passed since sensorOpened without a frame. With no frame in this run the
    // silence is counted from the opening, by the same 200 ms limit.
    clock.advanceMs(101);
    EXPECT_EQ(snap().sensorState, "silent");
}

TEST_F(DiagnosticsTest, HowARunEndedSetsBothSidesStatesAndIsCountedByItsText) {
    struct Case {
        bool linkUp;
        bool sendFailed;
        bool controllerSide;
        const char* text;
        const char* sensor;
        const char* link;
    };
    // The rows run one after the other on the same diagnostics, so the counters add up over them.
    // The sensor is "idle" when the controller side ended the run, even if it had been opened, and
    // "failed" otherwise. The link is "failed" if it never came up, "lost" if it was up and the
    // controller side ended the run, and "closed" if the sensor side did.
    const Case cases[] = {
        {false, false, true, "Connect fail", "idle", "failed"},
        {false, false, true, "Version check fail", "idle", "failed"},
        {true, true, true, "Controller connection lost", "idle", "lost"},
        {true, false, true, "Controller connection lost", "idle", "lost"},  // noticed without a failed send
        {true, false, false, "Error from read: -1", "failed", "closed"},
        {true, false, false, "Error opening : /dev/ttyUSB0 No such file or directory", "failed", "closed"},
        {true, false, false, "Serial line not set up : /dev/ttyUSB0", "failed", "closed"},
        {true, false, false, "Error from read: -1", "failed", "closed"},
    };
    for (const Case& c : cases) {
        diagnostics.runStarted();
        // Without a link neither hook is called, as in a run that ends while it is still
        // connecting.
        if (c.linkUp) {
            diagnostics.controllerLinkUp();
            diagnostics.sensorOpened();
        }
        if (c.sendFailed) {
            // A failed send marks the link lost at once, before runEnded is called, and runEnded
            // must leave it so.
            diagnostics.sendAttempted(false, {});
            EXPECT_EQ(snap().controllerInputState, "lost");
        }
        diagnostics.runEnded(c.text, c.controllerSide);
        EXPECT_EQ(snap().sensorState, c.sensor) << c.text;
        EXPECT_EQ(snap().controllerInputState, c.link) << c.text;
    }
    const auto s = snap();
    EXPECT_EQ(s.engineRuns, 8u);
    EXPECT_EQ(s.failedSends, 1u);
    EXPECT_EQ(s.runEndings.at("Controller connection lost"), 2u);
    EXPECT_EQ(s.runEndings.at("Error from read: -1"), 2u);
    EXPECT_EQ(s.runEndings.at("Connect fail"), 1u);
    // Eight runs with six different texts: the lost connection and the read error occur twice each
    // and share an entry.
    EXPECT_EQ(s.runEndings.size(), 6u);
}

TEST_F(DiagnosticsTest, RatesAreTheExactCountOfTheLastCompletedSecond) {
    // The clock stands at 5000000 ms, whose remainder is 0, so this advances a full 1000 ms to
    // 5001 s. Starting on a boundary is what lets the 250 rounds below fit into one second.
    clock.advanceMs(1000 - clock.now() / 1000 % 1000);  // to a whole second of the clock
    diagnostics.runStarted();
    // Second A: 250 packages and frames, 7000 bytes; second B: 3 of each, 84 bytes.
    for (int i = 0; i < 250; ++i) {
        diagnostics.framesFound();
        diagnostics.bytesRead(28);
        diagnostics.sendAttempted(true, {1, 2, 3, 4, 5, 6});
        diagnostics.feedbackReceived();
        // 249 steps of 4 ms make 996 ms. The last round does not advance, so all the events stay
        // inside second A.
        clock.advanceMs(i < 249 ? 4 : 0);
    }
    EXPECT_EQ(snap().framesPerS, 0u);  // second A is not over yet
    // The 4 ms that are left, which ends second A and makes its counts the ones reported.
    clock.advanceMs(1000 - 249 * 4);
    auto s = snap();
    EXPECT_EQ(s.framesPerS, 250u);
    EXPECT_EQ(s.bytesPerS, 7000u);
    EXPECT_EQ(s.packagesSentPerS, 250u);
    EXPECT_EQ(s.packagesReceivedPerS, 250u);
    // Sends and feedback are left out here, so the sent rate for this second must fall to 0 while
    // frames and bytes show 3 and 84.
    for (int i = 0; i < 3; ++i) {
        diagnostics.framesFound();
        diagnostics.bytesRead(28);
    }
    clock.advanceMs(1000);
    s = snap();
    EXPECT_EQ(s.framesPerS, 3u);
    EXPECT_EQ(s.bytesPerS, 84u);
    EXPECT_EQ(s.packagesSentPerS, 0u);
    clock.advanceMs(1000);
    EXPECT_EQ(snap().framesPerS, 0u);  // a quiet second reads 0, not the old count
    // The total is not tied to a second and keeps its 250 when the rates go back to 0.
    EXPECT_EQ(snap().packagesSent, 250u);
}

TEST_F(DiagnosticsTest, PackagesSentGoIntoTheRingWithTheirValuesAndTime) {
    diagnostics.sendAttempted(true, {1.5, -2, 3, 4, 5, 6});
    diagnostics.sendAttempted(true, {});  // a protocol without values: the recipe's zeros
    // A failed send leaves no package in the ring, hence two packages after three calls.
    diagnostics.sendAttempted(false, {7, 7, 7, 7, 7, 7});
    const auto recent = diagnostics.recentValues().after(0);
    ASSERT_EQ(recent.packages.size(), 2u);
    EXPECT_EQ(recent.packages[0].values, (std::array<double, 6>{1.5, -2, 3, 4, 5, 6}));
    EXPECT_EQ(recent.packages[1].values, (std::array<double, 6>{}));
    EXPECT_EQ(recent.packages[0].timeUs, 1700000000000000);
}

TEST_F(DiagnosticsTest, NewestValuesAreTheLastDecoded) {
    diagnostics.valuesDecoded({1, 2, 3, 4, 5, 6});
    diagnostics.valuesDecoded({6, 5, 4, 3, 2, 1});
    EXPECT_EQ(snap().newestValues, (std::vector<double>{6, 5, 4, 3, 2, 1}));
}

TEST_F(DiagnosticsTest, FeedbackStatesFollowTheSubscriptionAndItsPackages) {
    {
        // The returned object stands for the running subscription, and its destruction at the end
        // of the block turns the state to "ended". It has to be kept in a variable: as a temporary
        // it would be gone at the end of the statement.
        const auto running = diagnostics.feedbackRun();
        EXPECT_EQ(snap().feedbackState, "connecting");
        diagnostics.feedbackReceived();
        clock.advanceMs(150);
        EXPECT_EQ(snap().feedbackState, "receiving");
        EXPECT_EQ(snap().newestFeedbackAgeMs, 150);
        // 150 and 51 make 201 ms since the last package, one past the limit.
        clock.advanceMs(51);
        EXPECT_EQ(snap().feedbackState, "silent");
    }
    EXPECT_EQ(snap().feedbackState, "ended");
    const auto again = diagnostics.feedbackRun();
    EXPECT_EQ(snap().feedbackState, "connecting");  // the last package was the earlier run's
    // No package has come in this second subscription, so the 201 ms count from its start.
    clock.advanceMs(201);
    EXPECT_EQ(snap().feedbackState, "silent");
}

// Run under ThreadSanitizer: a read loop, a sender and a feedback thread write while the
// service reads.
TEST(DiagnosticsThreads, WritersAndReadersRunTogether) {
    Diagnostics diagnostics;
    std::atomic<bool> stop{false};
    diagnostics.runStarted();
    diagnostics.controllerLinkUp();
    diagnostics.sensorOpened();
    std::thread readLoop([&] {
        for (int i = 0; i < 20000; ++i) {
            diagnostics.bytesRead(1);
            if (i % 28 == 0) {
                diagnostics.framesFound();
            }
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < 5000; ++i) {
            const std::vector<double> values{double(i), 0, 0, 0, 0, 0};
            diagnostics.valuesDecoded(values);
            diagnostics.sendAttempted(true, values);
        }
    });
    std::thread feedback([&] {
        // Lives until the thread's function returns, so the subscription is running during all the
        // calls below.
        const auto running = diagnostics.feedbackRun();
        for (int i = 0; i < 5000; ++i) {
            diagnostics.feedbackReceived();
        }
    });
    std::uint64_t since = 0;
    std::uint64_t seen = 0;
    // Stops after 200 rounds even if the writers are not done. It need not see all 5000 packages:
    // the work here is to read while they write, and the exact total is checked after the joins.
    for (int i = 0; i < 200 && seen < 5000; ++i) {
        const auto s = diagnostics.snapshot();
        EXPECT_LE(s.packagesSent, 5000u);
        const auto recent = diagnostics.recentValues().after(static_cast<std::int64_t>(since));
        // Packages overwritten before this poll count as seen too, otherwise a slow reader could
        // never get to 5000.
        seen += recent.packages.size() + recent.missed;
        since = recent.next;
    }
    readLoop.join();
    sender.join();
    feedback.join();
    diagnostics.runEnded("Error from read: -1", false);
    EXPECT_EQ(diagnostics.snapshot().packagesSent, 5000u);
}

}  // namespace

TEST_F(DiagnosticsTest, RunEndingsKeepABoundedNumberOfTexts) {
    // The number makes each text different. The first kRunEndingTexts of them get an entry of
    // their own, and the last 10 are counted together under kOtherEndings.
    for (std::size_t i = 0; i < Diagnostics::kRunEndingTexts + 10; ++i) {
        diagnostics.runStarted();
        diagnostics.runEnded("Error opening : /dev/ttyX" + std::to_string(i) + " No such file or directory", false);
    }
    diagnostics.runStarted();
    // A text that already has an entry is still counted there when no new ones are taken, so X0
    // reaches 2 and the shared entry stays at 10.
    diagnostics.runEnded("Error opening : /dev/ttyX0 No such file or directory", false);
    const auto endings = snap().runEndings;
    EXPECT_EQ(endings.size(), Diagnostics::kRunEndingTexts + 1);
    EXPECT_EQ(endings.at(Diagnostics::kOtherEndings), 10u);
    EXPECT_EQ(endings.at("Error opening : /dev/ttyX0 No such file or directory"), 2u);
}
