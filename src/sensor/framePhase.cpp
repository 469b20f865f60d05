#include "sensor/framePhase.h"

#include <algorithm>
#include <cstring>

FramePhase::FramePhase(const FrameMark& mark) : mark_(mark) {
    if (mark_.size < 2 || mark_.size > kMaxFrame) {
        mark_.size = 0;  // no frames to search for
    }
}

unsigned char FramePhase::byteAt(std::uint64_t at, const unsigned char* bytes) const {
    return at >= consumed_ ? bytes[at - consumed_]
                           : history_[static_cast<std::size_t>(historyLength_) - (consumed_ - at)];
}

bool FramePhase::markAt(std::uint64_t start, const unsigned char* bytes) const {
    for (int i = 0; i < 2; ++i) {
        if (byteAt(start + static_cast<std::uint64_t>(mark_.offsets[i]), bytes) != mark_.bytes[i]) {
            return false;
        }
    }
    return true;
}

FramePhase::Found FramePhase::scan(unsigned char* frameBuffer, const unsigned char* bytes, int length) {
    const int size = mark_.size;
    if (size == 0 || length <= 0) {
        return {};
    }
    const auto span = static_cast<std::uint64_t>(mark_.span());
    const std::uint64_t end = consumed_ + static_cast<std::uint64_t>(length);

    // Every frame position whose mark ends in these bytes, oldest first, at every pitch. The
    // lock follows position by position, so the frames found do not depend on how the line's
    // bytes were split between reads.
    int frames = 0;
    std::uint64_t newest = 0;
    for (std::uint64_t last = std::max(consumed_, span); last < end; ++last) {
        const std::uint64_t start = last - span;
        const bool marked = markAt(start, bytes);
        const auto lockPitch = static_cast<std::uint64_t>(pitch());
        const bool atLock = locked() && static_cast<int>(start % lockPitch) == lockedPhase_;
        bool lockMayChange = false;
        for (int extra = 0; extra <= kMaxExtra; ++extra) {
            const Phase p{extra, static_cast<int>(start % static_cast<std::uint64_t>(size + extra))};
            std::uint32_t& count = streak(p);
            const bool isLock = atLock && extra == lockedExtra_;
            // A phase that grows long, or one that was becoming one and breaks off, may change
            // which phase the search can lock onto.
            lockMayChange = lockMayChange || (!isLock && (marked ? count + 1 >= kLockFrames : count >= 2));
            count = marked ? count + (count < kLongestStreak ? 1 : 0) : 0;  // runs stream for months
        }
        passedOver_ += marked && !atLock ? 1 : 0;
        if (atLock && !marked) {
            lockedPhase_ = -1;  // stray or lost bytes: the boundary is no longer known
        } else if (atLock && start >= lockPitch && start - lockPitch >= takeFrom_) {
            newest = start - lockPitch;  // its length confirmed by this mark
            takeFrom_ = newest + 1;
            ++frames;
        }
        if (lockMayChange) {
            frames += updateLock(start, newest);
        }
    }

    Found found{frames, false, 0};
    if (frames > 0 && locked()) {
        found = take(frameBuffer, bytes, newest, frames);
    }
    keepHistory(bytes, length);
    consumed_ = end;
    return found;
}

void FramePhase::lineDrained() {
    if (mark_.size == 0) {
        return;
    }
    votes_[static_cast<std::size_t>(nextVote_)] = consumed_;
    nextVote_ = (nextVote_ + 1) % kVotes;
    voteCount_ = std::min(voteCount_ + 1, kVotes);
}

FramePhase::Found FramePhase::lineQuiet(unsigned char* frameBuffer) {
    std::uint64_t start = 0;
    if (!locked() || !newestLockedMark(consumed_, start) || start < takeFrom_) {
        return {};
    }
    // The stream stops at the frame's end, or within the bytes the sensor puts after it.
    const auto size = static_cast<std::uint64_t>(mark_.size);
    if (consumed_ < start + size || consumed_ > start + static_cast<std::uint64_t>(pitch())) {
        return {};
    }
    return take(frameBuffer, nullptr, start, 1);
}

bool FramePhase::newestLockedMark(std::uint64_t end, std::uint64_t& start) const {
    const auto span = static_cast<std::uint64_t>(mark_.span());
    const auto pitch = static_cast<std::uint64_t>(this->pitch());
    const auto phase = static_cast<std::uint64_t>(lockedPhase_);
    if (end < span + 1 + phase) {
        return false;
    }
    const std::uint64_t newestMark = end - 1 - span;
    start = newestMark - (newestMark - phase) % pitch;
    return true;
}

FramePhase::Found FramePhase::take(unsigned char* frameBuffer, const unsigned char* bytes, std::uint64_t start, int frames) {
    const auto size = static_cast<std::uint64_t>(mark_.size);
    for (std::uint64_t i = 0; i < size; ++i) {
        frameBuffer[i] = byteAt(start + i, bytes);
    }
    takeFrom_ = std::max(takeFrom_, start + 1);
    return {frames, true, start + size};
}

void FramePhase::keepHistory(const unsigned char* bytes, int length) {
    const int keep = std::min(kHistory, 3 * (mark_.size + kMaxExtra));
    if (length >= keep) {
        std::memcpy(history_.data(), bytes + (length - keep), static_cast<std::size_t>(keep));
        historyLength_ = keep;
        return;
    }
    const int fromHistory = std::min(historyLength_, keep - length);
    std::memmove(history_.data(), history_.data() + (historyLength_ - fromHistory), static_cast<std::size_t>(fromHistory));
    std::memcpy(history_.data() + fromHistory, bytes, static_cast<std::size_t>(length));
    historyLength_ = fromHistory + length;
}

int FramePhase::votesFor(int phase) const {
    const auto size = static_cast<std::uint64_t>(mark_.size);
    int votes = 0;
    for (int i = 0; i < voteCount_; ++i) {
        votes += static_cast<int>(votes_[static_cast<std::size_t>(i)] % size) == phase ? 1 : 0;
    }
    return votes;
}

// Whether the reads that emptied the line stopped at `phase` clearly more often than at any of
// the rivals: only between phases of the frame's own pitch, where a gap after each frame
// points at the next frame's start.
bool FramePhase::boundaryVotesFavour(int phase, const Phase* rivals, int count) const {
    const int votes = votesFor(phase);
    if (votes < kMinVotes) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (rivals[i].extra != 0 || 2 * votesFor(rivals[i].phase) + 1 > votes) {
            return false;
        }
    }
    return true;
}

int FramePhase::updateLock(std::uint64_t position, std::uint64_t& newest) {
    std::array<Phase, (kMaxExtra + 1) * kMaxPitch> rivals{};
    int rivalCount = 0;
    if (locked()) {
        // Another phase that carried the mark as long as the lock needs: the bytes alone no
        // longer tell which is the boundary, unless the pauses of the line still do.
        const Phase lock{lockedExtra_, lockedPhase_};
        for (int extra = 0; extra <= kMaxExtra; ++extra) {
            for (int phase = 0; phase < mark_.size + extra; ++phase) {
                if ((extra != lock.extra || phase != lock.phase) && streakOf({extra, phase}) >= kLockFrames) {
                    rivals[static_cast<std::size_t>(rivalCount++)] = {extra, phase};
                }
            }
        }
        if (rivalCount > 0 && (lock.extra != 0 || !boundaryVotesFavour(lock.phase, rivals.data(), rivalCount))) {
            lockedPhase_ = -1;
        }
        return 0;
    }
    Phase best{0, 0};
    for (int extra = 0; extra <= kMaxExtra; ++extra) {
        for (int phase = 0; phase < mark_.size + extra; ++phase) {
            if (streakOf({extra, phase}) > streakOf(best)) {
                best = {extra, phase};
            }
        }
    }
    const std::uint32_t longest = streakOf(best);
    if (longest < kLockFrames) {
        return 0;
    }
    // Phases within kLockFrames of the longest streak contend with it; a single mark is no
    // phase yet (each true mark is one at every other pitch).
    for (int extra = 0; extra <= kMaxExtra; ++extra) {
        for (int phase = 0; phase < mark_.size + extra; ++phase) {
            const Phase p{extra, phase};
            if ((extra != best.extra || phase != best.phase) && streakOf(p) >= 2 && streakOf(p) + kLockFrames > longest) {
                rivals[static_cast<std::size_t>(rivalCount++)] = p;
            }
        }
    }
    Phase chosen = best;
    if (rivalCount > 0 && !chooseByVotes(best, rivals.data(), rivalCount, chosen)) {
        return 0;
    }
    lockedExtra_ = chosen.extra;
    lockedPhase_ = chosen.phase;
    // The frames of the new phase that its streak covers, each confirmed by the mark after it.
    const auto pitch = static_cast<std::uint64_t>(this->pitch());
    const auto phase = static_cast<std::uint64_t>(chosen.phase);
    if (position < phase + pitch) {
        return 0;
    }
    const std::uint64_t newestMark = position - (position - phase) % pitch;
    const std::uint64_t confirmed = newestMark - pitch;
    const std::uint64_t coveredBack = static_cast<std::uint64_t>(streakOf(chosen) - 2) * pitch;
    const std::uint64_t oldest = std::max(takeFrom_, coveredBack > confirmed ? 0 : confirmed - coveredBack);
    if (confirmed < oldest) {
        return 0;
    }
    newest = confirmed;
    takeFrom_ = confirmed + 1;
    return static_cast<int>((confirmed - oldest) / pitch + 1);
}

// When marks inside the data rival the longest streak, only the pauses after each frame can
// decide, and only at the frame's own pitch: the phase the reads stopped at, if its streak is
// long enough.
bool FramePhase::chooseByVotes(Phase best, const Phase* rivals, int rivalCount, Phase& chosen) const {
    if (best.extra != 0) {
        return false;
    }
    std::array<Phase, (kMaxExtra + 1) * kMaxPitch> others{};
    for (int candidate = -1; candidate < rivalCount; ++candidate) {
        const Phase c = candidate < 0 ? best : rivals[candidate];
        if (c.extra != 0 || streakOf(c) < kLockFrames) {
            continue;
        }
        int otherCount = 0;
        for (int i = -1; i < rivalCount; ++i) {
            const Phase o = i < 0 ? best : rivals[i];
            if (o.extra != c.extra || o.phase != c.phase) {
                others[static_cast<std::size_t>(otherCount++)] = o;
            }
        }
        if (boundaryVotesFavour(c.phase, others.data(), otherCount)) {
            chosen = c;
            return true;
        }
    }
    return false;
}
