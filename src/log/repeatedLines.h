#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The lines of one attempt of something retried for ever (a pass, a feedback connection). An
// attempt that prints what the attempt before it printed, line for line, prints nothing: a
// controller or sensor that stays away costs its lines once, when the fault begins, and again
// only when what happens changes. Lines are held while they repeat the last attempt's and go
// out, in order, at the first that differs, or when the attempt ends having printed less.
// A plain value, used by one thread at a time.
class RepeatedLines {
public:
    // A new attempt; the one before becomes the one to compare with.
    void begin();
    // One line of the attempt: the lines to print now (the held ones first), or none.
    std::vector<std::string> line(const std::string& text);
    // The attempt has gone where the one before did not (it streams): the lines held, and
    // every later line of it goes out.
    std::vector<std::string> differ();
    // The attempt has ended: lines still held when it printed less than the one before.
    std::vector<std::string> end();

private:
    std::vector<std::string> previous_;
    std::vector<std::string> current_;
    std::size_t held_ = 0;  // lines of current_ not printed yet
    bool differs_ = false;
};
