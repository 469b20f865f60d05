#include "sensor/framePhase.h"

#include <algorithm>
#include <cstring>

FramePhase::FramePhase(const FrameMark& mark) : mark_(mark) {
    if (mark_.size < 2 || mark_.size > kMaxFrame) {
        mark_.size = 0;  // no frames to search for
    }
}

bool FramePhase::markAt(std::uint64_t start, const unsigned char* chunk) const {
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t at = start + static_cast<std::uint64_t>(mark_.offsets[i]);
        const unsigned char byte =
            at >= consumed_ ? chunk[at - consumed_] : tail_[static_cast<std::size_t>(tailLength_) - (consumed_ - at)];
        if (byte != mark_.bytes[i]) {
            return false;
        }
    }
    return true;
}

bool FramePhase::scan(unsigned char* frameBuffer, const unsigned char* chunk, int length) {
    const int size = mark_.size;
    if (size == 0 || length <= 0) {
        return false;
    }
    const auto span = static_cast<std::uint64_t>(mark_.span());
    const auto frameSize = static_cast<std::uint64_t>(size);
    const std::uint64_t end = consumed_ + static_cast<std::uint64_t>(length);

    // Every frame position whose mark ends in this chunk, oldest first.
    bool lockedPhaseMissed = false;
    for (std::uint64_t last = std::max(consumed_, span); last < end; ++last) {
        const std::uint64_t start = last - span;
        const auto phase = static_cast<int>(start % frameSize);
        std::uint32_t& streak = streak_[static_cast<std::size_t>(phase)];
        if (markAt(start, chunk)) {
            streak += streak < kLongestStreak ? 1 : 0;  // runs stream for months
            passedOver_ += phase == lockedPhase_ ? 0 : 1;
        } else {
            streak = 0;
            lockedPhaseMissed = lockedPhaseMissed || phase == lockedPhase_;
        }
    }
    updateLock(lockedPhaseMissed);

    bool taken = false;
    if (locked() && length >= size) {
        // The newest frame at the locked phase that ends inside the chunk.
        const std::uint64_t newestStart = end - frameSize;
        const std::uint64_t back = (newestStart + frameSize - static_cast<std::uint64_t>(lockedPhase_)) % frameSize;
        if (back <= newestStart && newestStart - back >= consumed_) {
            const std::uint64_t start = newestStart - back;
            std::memcpy(frameBuffer, chunk + (start - consumed_), static_cast<std::size_t>(size));
            taken = true;
        }
    }

    // Keep the bytes that marks beginning in this chunk may need next time.
    const int keep = static_cast<int>(span);
    std::array<unsigned char, kMaxFrame> window{};
    const int fromTail = std::max(0, keep - length);
    const int oldTail = std::min(fromTail, tailLength_);
    std::memcpy(window.data(), tail_.data() + (tailLength_ - oldTail), static_cast<std::size_t>(oldTail));
    const int fromChunk = std::min(keep, length);
    std::memcpy(window.data() + oldTail, chunk + (length - fromChunk), static_cast<std::size_t>(fromChunk));
    tail_ = window;
    tailLength_ = oldTail + fromChunk;
    consumed_ = end;
    return taken;
}

void FramePhase::updateLock(bool lockedPhaseMissed) {
    const auto count = static_cast<std::size_t>(mark_.size);
    if (locked()) {
        bool rival = false;
        for (std::size_t phase = 0; phase < count; ++phase) {
            rival = rival || (static_cast<int>(phase) != lockedPhase_ && streak_[phase] >= kLockFrames);
        }
        if (lockedPhaseMissed || rival) {
            lockedPhase_ = -1;
        }
        return;
    }
    std::size_t best = 0;
    std::uint32_t second = 0;
    for (std::size_t phase = 1; phase < count; ++phase) {
        if (streak_[phase] > streak_[best]) {
            second = streak_[best];
            best = phase;
        } else {
            second = std::max(second, streak_[phase]);
        }
    }
    if (streak_[best] >= kLockFrames && streak_[best] - second >= kLockFrames) {
        lockedPhase_ = static_cast<int>(best);
    }
}
