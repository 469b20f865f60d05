#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

// The newest whole frame of a run, handed from the reading thread to the sender: under its
// own lock, with the earliest its last byte can have arrived and how long it may be sent.
class LatestFrame {
public:
    using Clock = std::chrono::steady_clock;

    explicit LatestFrame(std::size_t size) : frame_(size) {}

    // The reading thread took a frame of `size()` bytes.
    void put(const unsigned char* frame, Clock::time_point arrivedAfter, Clock::duration freshFor);
    // Copies the frame into `into` (size() bytes); whether it is the sensor's and still fresh.
    bool copyFresh(unsigned char* into) const;
    std::size_t size() const { return frame_.size(); }

private:
    mutable std::mutex mutex_;
    std::vector<unsigned char> frame_;
    bool taken_ = false;  // whether the buffer holds a frame of the sensor yet
    Clock::time_point arrivedAfter_{};
    Clock::duration freshFor_{};
};
