#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The packages sent to the controller lately, for a front end that records them at full rate
// by polling. Sequence numbers start at 1 and count every package the daemon sent, across
// engine runs. Front ends see them modulo 2^31 (XML-RPC ints are 32-bit; at 250 a second the
// count passes 2^31 after 99 days), which is unambiguous because the ring holds only seconds.
class RecentValues {
public:
    static constexpr std::uint32_t kSequenceModulus = 0x80000000u;

    struct Package {
        std::uint32_t sequence = 0;  // modulo 2^31
        std::int64_t timeUs = 0;     // when it was sent, microseconds since the Unix epoch
        std::array<double, 6> values{};
    };

    struct Since {
        std::vector<Package> packages;  // oldest first
        std::uint32_t next = 0;         // the sequence number to ask from next time (the last one returned)
        std::uint64_t missed = 0;       // packages after `since` that the ring no longer holds
    };

    // 4096 packages: 16 s at 250 a second, so a poller may stall for seconds without a gap.
    // sentBefore: packages counted as sent already, for tests of the wrap at 2^31.
    explicit RecentValues(std::size_t capacity = 4096, std::uint64_t sentBefore = 0);

    // Called by the sender after a package went out.
    void add(std::int64_t timeUs, const std::array<double, 6>& values);

    // The packages sent after sequence number `since`. A negative `since` asks for none, only
    // for the current sequence number: the place to start a recording from now. A `since`
    // that lies before the daemon's first package (a number from an earlier daemon) counts
    // from that first package. At most `limit` packages, the oldest: `next` then tells where
    // the rest begins.
    Since after(std::int64_t since, std::size_t limit = SIZE_MAX) const;

private:
    struct Slot {
        std::uint64_t number = 0;  // the full number of the package it holds; 0: none yet
        Package package;
    };

    const std::size_t capacity_;
    // Held for one package's write or one package's copy, never longer: a reader copying a
    // thousand packages takes it a thousand times, so the sender never waits for a reader.
    mutable std::mutex mutex_;
    std::vector<Slot> ring_;
    const std::uint64_t first_;  // full number of the first package this ring holds
    std::uint64_t newest_;       // the newest package's full number
};
