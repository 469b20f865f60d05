/*
 * Puts a "<level>" prefix before each line while a process-wide switch is on, and tells whether
 * standard output is the journal's own stream. The check does not set the switch; that is left to
 * the caller.
 */
#include "log/linePriority.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace linePriority {

namespace {
std::atomic<bool> on{false};
}

void enable(bool enabled) { on.store(enabled, std::memory_order_relaxed); }

bool enabled() { return on.load(std::memory_order_relaxed); }

std::string marked(Level level, std::string_view lines) {
    if (!enabled()) {
        return std::string(lines);
    }
    const std::string prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
    std::string out;
    out.reserve(lines.size() + 4 * prefix.size());
    std::size_t at = 0;
    // For "a\nb" the first piece ends at 2, just past the newline, and the last, which has none,
    // at 3; both get the prefix.
    while (at < lines.size()) {
        std::size_t end = lines.find('\n', at);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        out += prefix;
        out.append(lines.substr(at, end - at));
        at = end;
    }
    return out;
}

// systemd sets JOURNAL_STREAM to device:inode. A child inherits it even when its output is
// redirected, so descriptor 1 must match as well.
bool standardOutputIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat out {};
    if (stream == nullptr || ::fstat(1, &out) != 0) {
        return false;
    }
    return std::string(stream) ==
           std::to_string(static_cast<unsigned long long>(out.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(out.st_ino));
}

}  // namespace linePriority
