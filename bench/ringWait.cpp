// How long the sender waits to add a package to the ring of recent values while front ends read
// the whole ring (get_recent_values(0)) as fast as they can: the time of each add, median, p99
// and max, over a few seconds. The sender adds every 100 us (25 times the daemon's rate) so that
// many adds meet a reader.
//   ring_wait [readers] [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/recentValues.h"

int main(int argc, char** argv) {
    const int readers = argc > 1 ? std::atoi(argv[1]) : 2;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    using Clock = std::chrono::steady_clock;

    RecentValues ring;
    const std::array<double, 6> values = {1.5, -2.0, 0.0, 0.25, 10.0, -0.125};
    for (int i = 0; i < 4096; ++i) {
        ring.add(i, values);  // a full ring, as after 16 s of streaming
    }
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const RecentValues::Since s = ring.after(0);
                if (s.packages.empty()) {
                    std::abort();
                }
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    std::vector<double> waitsUs;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point next = Clock::now();
    while (Clock::now() < end) {
        next += std::chrono::microseconds(100);
        std::this_thread::sleep_until(next);
        const Clock::time_point t0 = Clock::now();
        ring.add(std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count(), values);
        waitsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    std::sort(waitsUs.begin(), waitsUs.end());
    const auto at = [&](double q) { return waitsUs[static_cast<std::size_t>(q * (waitsUs.size() - 1))]; };
    std::printf("readers %d, adds %zu, whole-ring reads %ld: add took median %.2f us, p99 %.2f us, max %.1f us\n",
                readers, waitsUs.size(), reads.load(), at(0.5), at(0.99), waitsUs.back());
}
