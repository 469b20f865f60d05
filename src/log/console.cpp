/*
 * Turns what the daemon's threads print into whole texts for LineOutput, each passed through
 * linePriority first. A line given to printLine goes through the calling thread's current
 * RepeatedAttempt, if there is one, which may hold it back; joined texts, errors and value lines
 * go straight out. The attempt pointer is thread-local, so an attempt catches only its own
 * thread's lines, while the notation and value-line switches are atomics shared by all threads.
 */
#include "log/console.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log/lineOutput.h"
#include "log/linePriority.h"
#include "log/repeatedLines.h"

namespace console {

namespace {
std::atomic<bool> fixedNotation{false};
std::atomic<bool> valueLinesShown{true};
thread_local RepeatedLines* attempt = nullptr;

// An empty list, as when an attempt holds its line back, writes nothing.
void printWhole(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    if (!out.empty()) {
        printLines(out);
    }
}
}  // namespace

void printLine(const std::string& line) {
    if (attempt != nullptr) {
        printWhole(attempt->line(line));
        return;
    }
    printWhole({line});
}

// outer_ takes the old pointer before it is replaced, so attempts can nest; they must end in
// reverse order, on the thread that began them.
RepeatedAttempt::RepeatedAttempt(RepeatedLines& lines) : lines_(lines), outer_(attempt) {
    lines_.begin();
    attempt = &lines_;
}

void attemptChanged() {
    if (attempt != nullptr) {
        printWhole(attempt->differ());
    }
}

// The outer attempt is back in place first, and the closing lines go out by printLines rather than
// printLine, so the outer one does not take them in.
RepeatedAttempt::~RepeatedAttempt() {
    attempt = outer_;
    printWhole(lines_.end());
}

void printLines(const std::string& lines) {
    // Whole texts, never interleaved, and never a wait for the threads that stream.
    LineOutput::standard().write(LineOutput::Stream::out, linePriority::marked(linePriority::info, lines));
}

void printError(const char* what) {
    // Read before any string is built, since an allocation may change errno.
    const std::string error = std::strerror(errno);
    LineOutput::standard().write(LineOutput::Stream::err,
                                 linePriority::marked(linePriority::error, std::string(what) + ": " + error + "\n"));
}

void printErrorLine(const std::string& line) {
    LineOutput::standard().write(LineOutput::Stream::err, linePriority::marked(linePriority::error, line + "\n"));
}

void printCallLine(const std::string& line) {
    if (valueLinesShown.load(std::memory_order_relaxed)) {
        printLine(line);
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and count as below
        // 0x20; as unsigned it is kept unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            // For the escape character, 0x1b, the high half gives 1 and the low half 11, which is
            // b: \x1b.
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

void printValueLines(const std::string& lines) {
    if (valueLinesShown.load(std::memory_order_relaxed)) {
        LineOutput::standard().write(LineOutput::Stream::out, linePriority::marked(linePriority::debug, lines));
    }
}

void showValueLines(bool shown) {
    valueLinesShown.store(shown, std::memory_order_relaxed);
}

void useFixedNotation() {
    fixedNotation.store(true, std::memory_order_relaxed);
}

void useDefaultNotation() {
    fixedNotation.store(false, std::memory_order_relaxed);
}

// 1234567 gives 1.23457e+06 in the default notation and 1234567.000000 in the fixed one.
std::string formatDouble(double value) {
    char text[400];  // %f of the largest double has 309 digits before the point
    // The stream's default notation is %g with six significant digits; fixed is %f.
    const char* format = fixedNotation.load(std::memory_order_relaxed) ? "%f" : "%g";
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace console
