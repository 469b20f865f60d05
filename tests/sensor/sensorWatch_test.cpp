/*
 * Replays simulated sensor lines against SensorWatch on an artificial clock and checks when the
 * watch gives up. Each case is a list of Arrivals, which givesUpAtMs turns into calls on one fresh
 * watch in 4 ms steps; the watch is asked only after the arrivals of that step have been reported.
 * No real time passes, so the result does not depend on how busy the machine is.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sensor/sensorWatch.h"

using std::chrono::milliseconds;

namespace {

// What the line brought, every `everyMs` from `fromMs` to `untilMs` after the start command.
struct Arrivals {
    enum Kind { Bytes, Marks, Frames } kind;
    int fromMs, untilMs, everyMs;
};

// When the watch gives up on a line, looking every 4 ms (the read loop's beat) up to 10 s;
// -1 when it never does.
int givesUpAtMs(const std::vector<Arrivals>& line) {
    const SensorWatch::Clock::time_point start{};
    SensorWatch watch(start, milliseconds(500));
    for (int t = 0; t <= 10000; t += 4) {
        const auto now = start + milliseconds(t);
        for (const Arrivals& a : line) {
            // Both ends count, and steps are measured from fromMs: marks from 2000 to 3400 every
            // 200 arrive at 2000, 2200 and so on to 3400, eight times.
            if (t >= a.fromMs && t <= a.untilMs && (t - a.fromMs) % a.everyMs == 0) {
                watch.bytesArrived(now);
                // The kinds build on each other: a mark is reported as bytes too, and a frame as
                // bytes, then a mark, then the frame.
                if (a.kind != Arrivals::Bytes) {
                    watch.markSeen(now);
                }
                if (a.kind == Arrivals::Frames) {
                    watch.frameTaken(now);
                }
            }
        }
        if (watch.givesUp(now)) {
            return t;
        }
    }
    return -1;
}

}  // namespace

TEST(SensorWatch, HealthyLinesStreamAndStoppedOnesEndInTime) {
    using A = Arrivals;
    struct Case {
        const char* line;
        std::vector<Arrivals> arrivals;
        // Where the two differ, it is by one step of the loop: a last frame at 2000 plus the
        // watch's 500 ms is 2500, so 2500 and 2504 both pass.
        int earliestMs, latestMs;  // -1, -1: never gives up
    };
    const std::vector<Case> cases = {
        {"500 frames a second", {{A::Frames, 40, 10000, 4}}, -1, -1},
        {"5 frames a second, locked after 8", {{A::Marks, 0, 1400, 200}, {A::Frames, 1600, 10000, 200}}, -1, -1},
        {"5 a second, starting 2 s late", {{A::Marks, 2000, 3400, 200}, {A::Frames, 3600, 10000, 200}}, -1, -1},
        {"5 a second, lock lost and found again",
         {{A::Frames, 0, 2000, 200}, {A::Marks, 2200, 3800, 200}, {A::Frames, 4000, 10000, 200}}, -1, -1},
        {"silent from the start", {}, 3000, 3000},
        {"bytes without a mark", {{A::Bytes, 0, 10000, 4}}, 3000, 3000},
        {"marks that never lock", {{A::Marks, 0, 10000, 20}}, 6000, 6000},
        {"falls silent after streaming", {{A::Frames, 0, 2000, 4}}, 2500, 2504},
        {"bytes go on but frames stop", {{A::Frames, 0, 2000, 4}, {A::Bytes, 2004, 10000, 4}}, 5000, 5004},
    };
    for (const Case& c : cases) {
        const int at = givesUpAtMs(c.arrivals);
        if (c.earliestMs < 0) {
            EXPECT_EQ(at, -1) << c.line;
        } else {
            EXPECT_GE(at, c.earliestMs) << c.line;
            EXPECT_LE(at, c.latestMs) << c.line;
        }
    }
}
