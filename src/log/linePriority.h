#pragma once

#include <string>
#include <string_view>

// Syslog priorities on the daemon's lines, for a journal that reads its standard output: the
// journal files each line under the level its "<N>" prefix names (sd-daemon's convention), so
// `journalctl -p err` shows the errors. Off by default: the foreground keeps its own forms.
namespace linePriority {

enum Level { error = 3, warning = 4, info = 6, debug = 7 };

// Set once at start-up, before the threads that print start.
void enable(bool on);
bool enabled();

// Each line of `lines` (each ending in a newline) with the prefix of `level` when enabled; the
// lines as they are otherwise.
std::string marked(Level level, std::string_view lines);

// Whether standard output is the journal's stream, as the service manager says in
// JOURNAL_STREAM ("device:inode" of the stream it connected).
bool standardOutputIsJournal();

}  // namespace linePriority
