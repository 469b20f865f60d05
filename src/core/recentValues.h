#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

    // Called by the sender after a package went out. Never waits for a reader.
    void add(std::int64_t timeUs, const std::array<double, 6>& values);

    // The packages sent after sequence number `since`. A negative `since` asks for none, only
    // for the current sequence number: the place to start a recording from now. A `since`
    // that lies before the daemon's first package (a number from an earlier daemon) counts
    // from that first package. At most `limit` packages, the oldest: `next` then tells where
    // the rest begins.
    Since after(std::int64_t since, std::size_t limit = SIZE_MAX) const;

private:
    // A slot is written while readers may copy it: its version is odd during the write, so a
    // reader that saw an odd or changed version knows its copy is torn and the slot was taken
    // by a newer package. Every field is an atomic, so a torn copy is never undefined.
    struct Slot {
        std::atomic<std::uint64_t> version{0};
        std::atomic<std::uint64_t> number{0};  // the full number of the package it holds; 0: none yet
        std::atomic<std::int64_t> timeUs{0};
        std::array<std::atomic<double>, 6> values{};
    };
    // Copies slot `n`'s package if the slot still holds package n.
    bool copy(std::uint64_t n, Package& out) const;

    const std::size_t capacity_;
    std::unique_ptr<Slot[]> ring_;
    const std::uint64_t first_;           // full number of the first package this ring holds
    std::atomic<std::uint64_t> newest_;   // the newest package's full number
    // Only between writers (there is one, the sender of the running engine); readers take no lock.
    std::mutex writeMutex_;
};
