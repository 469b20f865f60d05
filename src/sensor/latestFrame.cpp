/*
 * Guards one frame buffer with a mutex, so that its bytes, arrival time and freshness span change
 * and are read together.
 */
#include "sensor/latestFrame.h"

#include <algorithm>

void LatestFrame::put(const unsigned char* frame, Clock::time_point arrivedAfter, Clock::duration freshFor) {
    std::lock_guard lock(mutex_);
    std::copy_n(frame, frame_.size(), frame_.begin());
    taken_ = true;
    arrivedAfter_ = arrivedAfter;
    freshFor_ = freshFor;
}

bool LatestFrame::copyFresh(unsigned char* into) const {
    std::lock_guard lock(mutex_);
    std::copy(frame_.begin(), frame_.end(), into);
    // `into` has been overwritten even when this is false.
    return taken_ && Clock::now() - arrivedAfter_ <= freshFor_;
}
