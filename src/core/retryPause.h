#pragma once

#include <algorithm>
#include <chrono>

// The pause before the next attempt of something that keeps being retried (a pass, a feedback
// subscription): short after an attempt that delivered, so a fault that has cleared costs
// seconds; doubling while attempts keep failing, up to the longest, so a device that is gone
// for hours costs one attempt per longest pause.
class RetryPause {
public:
    using Duration = std::chrono::microseconds;

    RetryPause(Duration first, Duration longest)
        : first_(std::max(Duration(1), std::min(first, longest))), longest_(std::max(Duration(1), longest)) {}

    // After each attempt: whether it delivered (streamed, received); returns the pause to keep.
    Duration next(bool delivered) {
        if (delivered) {
            current_ = first_;
        }
        const Duration pause = current_;
        current_ = current_ >= longest_ / 2 ? longest_ : current_ * 2;
        return pause;
    }

    // A new series: the next failing attempt gets the first pause again.
    void restart() { current_ = first_; }

    Duration first() const { return first_; }

private:
    const Duration first_;
    const Duration longest_;
    Duration current_ = first_;
};
