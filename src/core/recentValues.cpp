#include "core/recentValues.h"

#include <algorithm>

RecentValues::RecentValues(std::size_t capacity, std::uint64_t sentBefore)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      ring_(std::make_unique<Slot[]>(capacity_)),
      first_(sentBefore + 1),
      newest_(sentBefore) {}

void RecentValues::add(std::int64_t timeUs, const std::array<double, 6>& values) {
    std::lock_guard lock(writeMutex_);
    const std::uint64_t number = newest_.load(std::memory_order_relaxed) + 1;
    Slot& slot = ring_[number % capacity_];
    const std::uint64_t version = slot.version.load(std::memory_order_relaxed);
    slot.version.store(version + 1, std::memory_order_relaxed);
    // Each field is released: a reader that sees a new field sees the odd version with it.
    slot.number.store(number, std::memory_order_release);
    slot.timeUs.store(timeUs, std::memory_order_release);
    for (std::size_t i = 0; i < values.size(); ++i) {
        slot.values[i].store(values[i], std::memory_order_release);
    }
    slot.version.store(version + 2, std::memory_order_release);
    newest_.store(number, std::memory_order_release);
}

bool RecentValues::copy(std::uint64_t n, Package& out) const {
    const Slot& slot = ring_[n % capacity_];
    const std::uint64_t before = slot.version.load(std::memory_order_acquire);
    if (before % 2 != 0 || slot.number.load(std::memory_order_acquire) != n) {
        return false;
    }
    out.sequence = static_cast<std::uint32_t>(n % kSequenceModulus);
    // Acquired, so the second look at the version cannot come before them.
    out.timeUs = slot.timeUs.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < out.values.size(); ++i) {
        out.values[i] = slot.values[i].load(std::memory_order_acquire);
    }
    return slot.version.load(std::memory_order_relaxed) == before;
}

RecentValues::Since RecentValues::after(std::int64_t since, std::size_t limit) const {
    Since result;
    const std::uint64_t newest = newest_.load(std::memory_order_acquire);
    result.next = static_cast<std::uint32_t>(newest % kSequenceModulus);
    if (since < 0) {
        return result;
    }
    // How far back `since` lies, counted on the 2^31 circle; at most back to the first package.
    const std::uint64_t wrapped = static_cast<std::uint64_t>(since) % kSequenceModulus;
    const std::uint64_t behind = (newest % kSequenceModulus + kSequenceModulus - wrapped) % kSequenceModulus;
    const std::uint64_t first = behind >= newest - first_ + 1 ? first_ : newest - behind + 1;
    const std::uint64_t oldestHeld = std::max(first_, newest >= capacity_ ? newest - capacity_ + 1 : first_);
    const std::uint64_t from = std::max(first, oldestHeld);
    result.missed = from - first;
    const std::uint64_t last = newest - from + 1 > limit ? from + limit - 1 : newest;
    if (last < newest) {
        result.next = static_cast<std::uint32_t>(last % kSequenceModulus);
    }
    result.packages.reserve(last + 1 - from);
    Package package;
    for (std::uint64_t n = from; n <= last; ++n) {
        if (copy(n, package)) {
            result.packages.push_back(package);
            continue;
        }
        // The sender has gone round the ring meanwhile: what it wrote over is missed, and the
        // copy goes on from the oldest package still held.
        // A slot caught in mid-write counts as written over already.
        const std::uint64_t held = std::max(n + 1, newest_.load(std::memory_order_acquire) + 1 - capacity_);
        if (held > last) {
            result.missed += last + 1 - n;
            break;
        }
        result.missed += held - n;
        n = held - 1;
    }
    return result;
}
