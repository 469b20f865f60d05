#include <gtest/gtest.h>

#include <vector>

#include "core/retryPause.h"

using std::chrono::microseconds;

// The pauses a run of attempts gets: short after one that delivered, doubling up to the
// longest while they fail, short again once one delivers.
TEST(RetryPause, DoublesWhileFailingAndStartsOverAfterDelivery) {
    struct Case {
        microseconds first, longest;
        std::vector<bool> delivered;
        std::vector<long> pauses;
    };
    const std::vector<Case> cases = {
        {microseconds(500), microseconds(30000), {false, false, false, false, false, false, false, false},
         {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
        {microseconds(500), microseconds(30000), {false, false, false, true, false}, {500, 1000, 2000, 500, 1000}},
        {microseconds(1000), microseconds(3000), {true, false, false, false, true}, {1000, 2000, 3000, 3000, 1000}},
        // A first pause longer than the longest is cut to it (tests shorten only the longest).
        {microseconds(500000), microseconds(200), {true, false, true}, {200, 200, 200}},
    };
    for (const Case& c : cases) {
        RetryPause pause(c.first, c.longest);
        std::vector<long> got;
        for (const bool delivered : c.delivered) {
            got.push_back(static_cast<long>(pause.next(delivered).count()));
        }
        EXPECT_EQ(got, c.pauses);
    }
}
