#include "core/recentValues.h"

#include <algorithm>

RecentValues::RecentValues(std::size_t capacity, std::uint64_t sentBefore)
    : capacity_(std::max<std::size_t>(capacity, 1)), ring_(capacity_), first_(sentBefore + 1), newest_(sentBefore) {}

void RecentValues::add(std::int64_t timeUs, const std::array<double, 6>& values) {
    std::lock_guard lock(mutex_);
    ++newest_;
    Slot& slot = ring_[newest_ % capacity_];
    slot.number = newest_;
    slot.package.sequence = static_cast<std::uint32_t>(newest_ % kSequenceModulus);
    slot.package.timeUs = timeUs;
    slot.package.values = values;
}

RecentValues::Since RecentValues::after(std::int64_t since, std::size_t limit) const {
    Since result;
    std::uint64_t from = 0;
    std::uint64_t last = 0;
    {
        std::lock_guard lock(mutex_);
        result.next = static_cast<std::uint32_t>(newest_ % kSequenceModulus);
        if (since < 0) {
            return result;
        }
        // How far back `since` lies, counted on the 2^31 circle; at most back to the first package.
        const std::uint64_t wrapped = static_cast<std::uint64_t>(since) % kSequenceModulus;
        const std::uint64_t behind = (newest_ % kSequenceModulus + kSequenceModulus - wrapped) % kSequenceModulus;
        const std::uint64_t first = behind >= newest_ - first_ + 1 ? first_ : newest_ - behind + 1;
        const std::uint64_t oldestHeld = std::max(first_, newest_ >= capacity_ ? newest_ - capacity_ + 1 : first_);
        from = std::max(first, oldestHeld);
        result.missed = from - first;
        last = newest_ - from + 1 > limit ? from + limit - 1 : newest_;
        if (last < newest_) {
            result.next = static_cast<std::uint32_t>(last % kSequenceModulus);
        }
    }
    result.packages.reserve(last + 1 - from);
    for (std::uint64_t n = from; n <= last; ++n) {
        std::lock_guard lock(mutex_);
        const Slot& slot = ring_[n % capacity_];
        if (slot.number != n) {
            // The sender has gone round the ring meanwhile: what it wrote over is missed, and
            // the copy goes on from the oldest package still held.
            const std::uint64_t oldestHeld = newest_ - capacity_ + 1;
            if (oldestHeld > last) {
                result.missed += last + 1 - n;
                break;
            }
            result.missed += oldestHeld - n;
            n = oldestHeld;
        }
        result.packages.push_back(ring_[n % capacity_].package);
    }
    return result;
}
