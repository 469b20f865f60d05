// The beat on which the reading thread takes in the line and the sender sends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "sensor/sendBeat.h"

namespace {

using namespace std::chrono_literals;
using Clock = SendBeat::Clock;

TEST(SendBeat, BeatsFollowOneAnotherAndMissedOnesAreSkipped) {
    const Clock::time_point start{};
    const SendBeat beat(start, 4ms, 300us);
    EXPECT_EQ(beat.at(3) - start, 12ms);
    EXPECT_EQ(beat.drainAt(3) - start, 12ms - 300us);
    struct Case {
        std::uint64_t last;
        Clock::duration now;
        std::uint64_t next;
    };
    for (const Case c : {
             Case{0, 0ms, 1},       // the first beat is one period after the start
             Case{1, 4ms, 2},       // on time
             Case{1, 3ms, 2},       // early: still the next one
             Case{5, 4ms, 6},       // a beat never repeats, even with the clock behind it
             Case{1, 13500us, 4},   // held up past beats 2 and 3: those are skipped
         }) {
        EXPECT_EQ(beat.after(c.last, start + c.now), c.next) << c.last << " at " << c.now.count();
    }
}

TEST(SendBeat, TheSenderWaitsOnlyForAReadingThreadThatIsLate) {
    SendBeat beat(Clock::now(), 4ms, 300us);
    beat.drained(1);
    const auto before = Clock::now();
    EXPECT_TRUE(beat.awaitDrained(1, before + 10s)) << "the line was taken in already";
    EXPECT_LT(Clock::now() - before, 5s);

    auto late = std::async(std::launch::async, [&] { return beat.awaitDrained(2, Clock::now() + 10s); });
    EXPECT_EQ(late.wait_for(20ms), std::future_status::timeout);
    beat.drained(2);
    ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(late.get());

    // Held up past the deadline: the sender goes on with the frame it has.
    EXPECT_FALSE(beat.awaitDrained(3, Clock::now() + 20ms));

    // The reading thread gone: no wait at all.
    auto waiting = std::async(std::launch::async, [&] { return beat.awaitDrained(3, Clock::now() + 10s); });
    beat.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

}  // namespace
