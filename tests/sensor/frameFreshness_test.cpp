// How old a frame is counted, and how long it may be sent, against the sensor's pace.
#include <gtest/gtest.h>

#include <chrono>

#include "sensor/frameFreshness.h"

namespace {

using Clock = FrameFreshness::Clock;
using std::chrono::milliseconds;

}  // namespace

// A frame's bytes arrived after the last look that did not see them: its age counts from there,
// never from the look that took it in.
TEST(FrameFreshness, AFramesAgeCountsFromTheLookBeforeTheOneThatBroughtItsLastByte) {
    const Clock::time_point t0{};
    FrameFreshness f(t0);
    f.looked(16, t0 + milliseconds(4));
    f.looked(16, t0 + milliseconds(8));   // nothing new
    f.looked(30, t0 + milliseconds(12));  // bytes 16 to 39, in two reads of one look
    f.looked(40, t0 + milliseconds(12));
    f.looked(64, t0 + milliseconds(16));
    EXPECT_EQ(f.arrivedAfter(16), t0);
    EXPECT_EQ(f.arrivedAfter(32), t0 + milliseconds(8));
    EXPECT_EQ(f.arrivedAfter(40), t0 + milliseconds(8));
    EXPECT_EQ(f.arrivedAfter(41), t0 + milliseconds(12));
}

// 100 ms for a sensor of ten frames a second or more, and for one whose frames come in bursts;
// one and a half frame periods for a slower one.
TEST(FrameFreshness, AFrameStaysFreshForATenthOfASecondOrOneAndAHalfPeriodsOfASlowSensor) {
    struct Case {
        const char* sensor;
        int gapMs;
        int burst;  // frames in a row, 4 ms apart, then the gap
        int freshMs;
    };
    const Case cases[] = {
        {"no marks yet", 0, 0, 100},
        {"250 frames/s", 4, 1, 100},
        {"20 frames/s", 50, 1, 100},
        {"5 frames/s", 200, 1, 300},
        {"2 frames/s", 500, 1, 750},
        {"bursts of 50 frames with 200 ms between", 200, 50, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensor);
        Clock::time_point at{};
        FrameFreshness f(at);
        for (int round = 0; c.gapMs > 0 && round < 10; ++round) {
            for (int i = 0; i < c.burst; ++i) {
                f.marksArrived(at);
                at += milliseconds(4);
            }
            at += milliseconds(c.gapMs - 4);
        }
        EXPECT_EQ(f.freshFor(), milliseconds(c.freshMs));
    }
}
