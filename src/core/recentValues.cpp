#include "core/recentValues.h"

#include <algorithm>

RecentValues::RecentValues(std::size_t capacity, std::uint64_t sentBefore)
    : capacity_(std::max<std::size_t>(capacity, 1)), ring_(capacity_), first_(sentBefore + 1), newest_(sentBefore) {}

void RecentValues::add(std::int64_t timeUs, const std::array<double, 6>& values) {
    std::lock_guard lock(mutex_);
    ++newest_;
    Package& slot = ring_[newest_ % capacity_];
    slot.sequence = static_cast<std::uint32_t>(newest_ % kSequenceModulus);
    slot.timeUs = timeUs;
    slot.values = values;
}

RecentValues::Since RecentValues::after(std::int64_t since, std::size_t limit) const {
    Since result;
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
    const std::uint64_t from = std::max(first, oldestHeld);
    result.missed = from - first;
    const std::uint64_t last = newest_ - from + 1 > limit ? from + limit - 1 : newest_;
    if (last < newest_) {
        result.next = static_cast<std::uint32_t>(last % kSequenceModulus);
    }
    result.packages.reserve(last + 1 - from);
    for (std::uint64_t n = from; n <= last; ++n) {
        result.packages.push_back(ring_[n % capacity_]);
    }
    return result;
}
