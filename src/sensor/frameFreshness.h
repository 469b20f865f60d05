#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

// How old a frame is, and how long it may go on being sent.
//
// The read loop takes the line in once per beat, so a byte's arrival is known only to lie
// between the look that did not yet see it and the look that did: a frame's age is counted
// from the earlier, so that it is never understated. A frame is sent again on later beats while
// it is fresh: up to 100 ms, or one and a half of the sensor's own frame period for a sensor
// slower than ten frames a second, so that a slow sensor streams without gaps while a frozen
// value never passes for a steady force. The pace is the median gap between the looks that
// brought frame marks, so a burst after a pause does not set it.
// A plain value, owned by the read loop.
class FrameFreshness {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFreshFor = std::chrono::milliseconds(100);

    explicit FrameFreshness(Clock::time_point start, Clock::duration freshFor = kFreshFor)
        : freshFor_(freshFor), lookAt_(start), lookedBefore_(start) {
        looks_.fill({0, start, start});
    }

    // The read loop has looked at the line at `at` (each read of one look gives the same time):
    // the stream now reaches `position`.
    void looked(std::uint64_t position, Clock::time_point at) {
        if (at != lookAt_) {
            lookedBefore_ = lookAt_;
            lookAt_ = at;
        }
        Look& newest = looks_[newest_];
        if (position == newest.position) {
            return;
        }
        if (newest.at == at) {
            newest.position = position;  // another read of the same look
            return;
        }
        newest_ = (newest_ + 1) % looks_.size();
        looks_[newest_] = {position, lookedBefore_, at};
    }

    // The earliest the byte before `position` can have arrived: the look before the one that
    // first reached it (or the oldest look kept).
    Clock::time_point arrivedAfter(std::uint64_t position) const {
        Clock::time_point after = looks_[newest_].lookedBefore;
        for (std::size_t i = 0; i < looks_.size(); ++i) {
            const Look& look = looks_[(newest_ + looks_.size() - i) % looks_.size()];
            if (look.position < position) {
                break;
            }
            after = look.lookedBefore;
        }
        return after;
    }

    // A look at `at` brought frame marks.
    void marksArrived(Clock::time_point at) {
        if (haveMarks_ && at > lastMarks_) {
            gaps_[nextGap_] = at - lastMarks_;
            nextGap_ = (nextGap_ + 1) % gaps_.size();
            gapCount_ = std::min(gapCount_ + 1, gaps_.size());
        }
        lastMarks_ = at;
        haveMarks_ = true;
    }

    Clock::duration freshFor() const {
        if (gapCount_ == 0) {
            return freshFor_;
        }
        std::array<Clock::duration, kGaps> sorted{};
        std::copy_n(gaps_.begin(), gapCount_, sorted.begin());
        std::nth_element(sorted.begin(), sorted.begin() + gapCount_ / 2, sorted.begin() + gapCount_);
        const Clock::duration period = sorted[gapCount_ / 2];
        return std::max(freshFor_, period + period / 2);
    }

private:
    static constexpr std::size_t kLooks = 8;
    static constexpr std::size_t kGaps = 7;
    struct Look {
        std::uint64_t position;
        Clock::time_point lookedBefore;
        Clock::time_point at;
    };

    const Clock::duration freshFor_;
    std::array<Look, kLooks> looks_{};
    std::size_t newest_ = 0;
    Clock::time_point lookAt_;        // the latest look
    Clock::time_point lookedBefore_;  // the look before it
    std::array<Clock::duration, kGaps> gaps_{};
    std::size_t gapCount_ = 0;
    std::size_t nextGap_ = 0;
    Clock::time_point lastMarks_{};
    bool haveMarks_ = false;
};
