#include "sensor/framePhase.h"

#include <algorithm>
#include <cstring>

FramePhase::FramePhase(const FrameMark& mark) : mark_(mark) {
    if (mark_.size < 2 || mark_.size > kMaxFrame) {
        mark_.size = 0;  // no frames to search for
    }
}

unsigned char FramePhase::byteAt(std::uint64_t at, const unsigned char* chunk) const {
    return at >= consumed_ ? chunk[at - consumed_]
                           : history_[static_cast<std::size_t>(historyLength_) - (consumed_ - at)];
}

bool FramePhase::markAt(std::uint64_t start, const unsigned char* chunk) const {
    for (int i = 0; i < 2; ++i) {
        if (byteAt(start + static_cast<std::uint64_t>(mark_.offsets[i]), chunk) != mark_.bytes[i]) {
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

    const bool taken = locked() && takeConfirmed(frameBuffer, chunk, end);
    keepHistory(chunk, length);
    consumed_ = end;
    return taken;
}

bool FramePhase::takeConfirmed(unsigned char* frameBuffer, const unsigned char* chunk, std::uint64_t end) {
    const auto size = static_cast<std::uint64_t>(mark_.size);
    const auto span = static_cast<std::uint64_t>(mark_.span());
    const auto phase = static_cast<std::uint64_t>(lockedPhase_);
    if (end < size + span + 1) {
        return false;
    }
    // The newest position of the locked phase whose whole mark has arrived: it confirms the
    // frame one frame before it. The streak says that both carried the mark.
    const std::uint64_t newestMark = end - 1 - span;
    const std::uint64_t back = (newestMark % size + size - phase) % size;
    if (back + size > newestMark || streak_[lockedPhase_] < 2) {
        return false;
    }
    const std::uint64_t start = newestMark - back - size;
    if (start < takeFrom_ || consumed_ - std::min(consumed_, start) > static_cast<std::uint64_t>(historyLength_)) {
        return false;  // taken already, or (never, with the engine's chunks) no longer kept
    }
    for (std::uint64_t i = 0; i < size; ++i) {
        frameBuffer[i] = byteAt(start + i, chunk);
    }
    takeFrom_ = start + 1;
    return true;
}

void FramePhase::keepHistory(const unsigned char* chunk, int length) {
    const int keep = std::min(kHistory, 3 * mark_.size);
    if (length >= keep) {
        std::memcpy(history_.data(), chunk + (length - keep), static_cast<std::size_t>(keep));
        historyLength_ = keep;
        return;
    }
    const int fromHistory = std::min(historyLength_, keep - length);
    std::memmove(history_.data(), history_.data() + (historyLength_ - fromHistory), static_cast<std::size_t>(fromHistory));
    std::memcpy(history_.data() + fromHistory, chunk, static_cast<std::size_t>(length));
    historyLength_ = fromHistory + length;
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
