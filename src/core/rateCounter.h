#pragma once

#include <atomic>
#include <cstdint>

// Events per second, counted exactly in whole-second buckets: the figure read is the count
// of the last completed second. Two buckets suffice: one being filled, one being read.
// Lock-free, so the read loop and the sender never wait for a reader.
class RateCounter {
public:
    // now_us: a monotonic time in microseconds, the same clock for add and perSecond.
    void add(std::int64_t nowUs, std::uint32_t count = 1) {
        const std::uint64_t second = secondOf(nowUs);
        std::atomic<std::uint64_t>& bucket = buckets_[second & 1];
        std::uint64_t seen = bucket.load(std::memory_order_relaxed);
        std::uint64_t next = 0;
        do {
            // A bucket still holding an older second starts over for this one.
            next = (seen >> 32) == second ? seen + count : (second << 32) | count;
        } while (!bucket.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    }

    // The count of the second before the current one; 0 when nothing happened in it.
    std::uint32_t perSecond(std::int64_t nowUs) const {
        const std::uint64_t second = secondOf(nowUs);
        if (second == 0) {
            return 0;
        }
        const std::uint64_t previous = second - 1;
        const std::uint64_t seen = buckets_[previous & 1].load(std::memory_order_relaxed);
        return (seen >> 32) == previous ? static_cast<std::uint32_t>(seen) : 0;
    }

private:
    static std::uint64_t secondOf(std::int64_t nowUs) {
        return nowUs <= 0 ? 0 : static_cast<std::uint64_t>(nowUs / 1000000) & 0xFFFFFFFFu;
    }

    // Each bucket: the second (upper 32 bits) and its count (lower 32 bits).
    std::atomic<std::uint64_t> buckets_[2] = {};
};
