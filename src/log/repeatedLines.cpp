/*
 * Compares each line of an attempt with the line at the same position in the attempt before,
 * withholding matches until one differs or the attempt ends short.
 */
#include "log/repeatedLines.h"

#include <utility>

void RepeatedLines::begin() {
    previous_ = std::move(current_);
    current_.clear();
    held_ = 0;
    differs_ = previous_.empty();
}

std::vector<std::string> RepeatedLines::line(const std::string& text) {
    current_.push_back(text);
    if (!differs_ && current_.size() <= previous_.size() && previous_[current_.size() - 1] == text) {
        ++held_;
        return {};
    }
    differs_ = true;
    // The held lines are the newest in current_, so with two held the last three go out.
    std::vector<std::string> out(current_.end() - static_cast<std::ptrdiff_t>(held_ + 1), current_.end());
    held_ = 0;
    return out;
}

std::vector<std::string> RepeatedLines::differ() {
    differs_ = true;
    std::vector<std::string> out(current_.end() - static_cast<std::ptrdiff_t>(held_), current_.end());
    held_ = 0;
    return out;
}

std::vector<std::string> RepeatedLines::end() {
    if (differs_ || current_.size() == previous_.size()) {
        return {};
    }
    return differ();
}
