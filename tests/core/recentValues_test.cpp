// The ring of packages sent, as a recording front end polls it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/recentValues.h"

namespace {

// Builds a package's values from one number, so a test can tell from the sequence number what the
// values must be. The comparisons are exact, so a rounded 1e-9 or 123456.789 would show. The sign
// of the last zero would not, since -0.0 equals 0.0.
std::array<double, 6> six(double first) {
    return {first, -first, 0.5, 1e-9, 123456.789, -0.0};
}

std::vector<std::uint32_t> sequences(const RecentValues::Since& since) {
    std::vector<std::uint32_t> result;
    for (const auto& package : since.packages) {
        result.push_back(package.sequence);
    }
    return result;
}

TEST(RecentValues, NegativeSinceGivesOnlyWhereToStart) {
    RecentValues ring(8);
    EXPECT_EQ(ring.after(-1).next, 0u);
    ring.add(100, six(1));
    ring.add(200, six(2));
    const auto start = ring.after(-1);
    EXPECT_TRUE(start.packages.empty());
    // The number of the newest package, not of the one to come: a poll from 2 begins with package
    // 3.
    EXPECT_EQ(start.next, 2u);
    EXPECT_EQ(start.missed, 0u);
}

TEST(RecentValues, PollingFromNextLosesNothingAndRepeatsNothing) {
    RecentValues ring(8);
    std::int64_t since = ring.after(-1).next;
    std::vector<std::uint32_t> seen;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3; ++i) {
            // Three packages a round fit into the ring of 8, so nothing is overwritten between
            // polls. Numbers start at 1 and the argument at 0, which is why the check below
            // subtracts 1.
            ring.add(1000 * round + i, six(round * 3 + i));
        }
        const auto answer = ring.after(since);
        EXPECT_EQ(answer.missed, 0u);
        for (const auto& package : answer.packages) {
            seen.push_back(package.sequence);
            EXPECT_EQ(package.values, six(package.sequence - 1.0));
        }
        since = answer.next;
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t n = 1; n <= 15; ++n) {
        expected.push_back(n);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(ring.after(since).packages.empty());
}

TEST(RecentValues, AClientThatFellBehindLearnsHowManyItMissed) {
    RecentValues ring(4);
    // A ring of 4 keeps 7 to 10. What a client missed is the oldest kept number less its own, less
    // one: from 5 that is 7 - 5 - 1 = 1, from 0 it is 6.
    for (int n = 1; n <= 10; ++n) {
        ring.add(n, six(n));
    }
    struct Case {
        std::int64_t since;
        std::vector<std::uint32_t> packages;
        std::uint64_t missed;
    };
    const Case cases[] = {
        {0, {7, 8, 9, 10}, 6},   // from the start: 1 to 6 are gone
        {5, {7, 8, 9, 10}, 1},   // 6 is gone
        {6, {7, 8, 9, 10}, 0},
        {9, {10}, 0},
        {10, {}, 0},
        {500, {7, 8, 9, 10}, 6},  // a number from an earlier daemon: counted from the first package
    };
    for (const Case& c : cases) {
        const auto answer = ring.after(c.since);
        EXPECT_EQ(sequences(answer), c.packages) << "since " << c.since;
        EXPECT_EQ(answer.missed, c.missed) << "since " << c.since;
        // Also for an empty answer, so a client can poll from next whatever it got.
        EXPECT_EQ(answer.next, 10u);
    }
}

TEST(RecentValues, SequenceNumbersWrapAt2To31WithoutLosingThePlace) {
    // The next package gets number 2^31 - 2, so the six added here cross the wrap after the second
    // one. Polling from this value asks for exactly those six.
    const std::uint64_t before = RecentValues::kSequenceModulus - 3;  // 2^31 - 3 sent already
    RecentValues ring(8, before);
    for (int n = 0; n < 6; ++n) {
        ring.add(n, six(n));
    }
    // Full numbers 2^31-2 .. 2^31+3 are seen as 2^31-2, 2^31-1, 0, 1, 2, 3.
    const auto all = ring.after(static_cast<std::int64_t>(before % RecentValues::kSequenceModulus));
    EXPECT_EQ(sequences(all), (std::vector<std::uint32_t>{0x7FFFFFFE, 0x7FFFFFFF, 0, 1, 2, 3}));
    EXPECT_EQ(all.missed, 0u);
    EXPECT_EQ(all.next, 3u);
    // 0 to 3 are smaller than the number asked from and still come after it, so a plain comparison
    // of sequence numbers would return nothing here.
    EXPECT_EQ(sequences(ring.after(0x7FFFFFFF)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(sequences(ring.after(1)), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(all.packages[2].timeUs, 2);
}

TEST(RecentValues, ALimitedAnswerHoldsTheOldestAndSaysWhereTheRestBegins) {
    RecentValues ring(4);
    for (int n = 1; n <= 10; ++n) {
        ring.add(n, six(n));
    }
    struct Case {
        std::int64_t since;
        std::size_t limit;
        std::vector<std::uint32_t> packages;
        std::uint32_t next;
        std::uint64_t missed;
    };
    // The first two rows are one client polling twice. From 0 it gets 7 to 9 and hears of 6
    // missed, then from 9 it gets package 10 and no missed ones: 3 + 6 + 1 = 10.
    const Case cases[] = {
        {0, 3, {7, 8, 9}, 9, 6},  // what is gone counts once, with the first part
        {9, 3, {10}, 10, 0},
        {6, 4, {7, 8, 9, 10}, 10, 0},
        {6, 0, {}, 6, 0},  // nothing allowed: the same place again
        {10, 0, {}, 10, 0},
    };
    for (const Case& c : cases) {
        const auto answer = ring.after(c.since, c.limit);
        EXPECT_EQ(sequences(answer), c.packages) << "since " << c.since << ", limit " << c.limit;
        EXPECT_EQ(answer.next, c.next) << "since " << c.since << ", limit " << c.limit;
        EXPECT_EQ(answer.missed, c.missed) << "since " << c.since << ", limit " << c.limit;
    }
}

// A reader copying while the sender goes round a small ring over and over: every package it
// gets is whole (its values belong to its sequence number) and in order, and everything between
// two answers is either in them or counted as missed.
TEST(RecentValues, AReaderBesideTheSenderGetsWholePackagesAndCountsWhatItMissed) {
    RecentValues ring(4);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        // The bound keeps the numbers below 2^31, so they do not wrap in this test. The order
        // check and the subtraction in the reader depend on that.
        for (int n = 1; !stop.load(std::memory_order_relaxed) && n < (1 << 30); ++n) {
            // Number, time and values all come from n, so a package put together from two
            // different ones does not match itself.
            ring.add(n, six(n));
        }
    });
    std::int64_t since = 0;
    std::uint64_t got = 0;
    bool whole = true;
    bool accounted = true;
    // Ends after 100000 packages, or after a fixed number of rounds if the sender hardly gets to
    // run.
    for (long round = 0; round < 20000000 && got < 100000; ++round) {
        const auto answer = ring.after(since);
        std::uint32_t previous = static_cast<std::uint32_t>(since);
        for (const auto& package : answer.packages) {
            whole = whole && package.values == six(package.sequence) && package.timeUs == package.sequence &&
                    package.sequence > previous;
            previous = package.sequence;
        }
        // With 10 packages sent into the ring of 4 and a poll from 0, this is 4 + 6 == 10 - 0.
        accounted = accounted && answer.packages.size() + answer.missed == answer.next - static_cast<std::uint64_t>(since);
        got += answer.packages.size();
        since = answer.next;
    }
    stop = true;
    sender.join();
    EXPECT_TRUE(whole);
    EXPECT_TRUE(accounted);
    // Without a single package the two flags would still be true and prove nothing.
    EXPECT_GT(got, 0u);
}
}  // namespace
