#include "log/logger.h"

#include "log/lineOutput.h"
#include "log/linePriority.h"

#include <algorithm>
#include <cstring>
#include <string>

void Logger::writeLine(const char* levelText, const char* message, const char* function, int line) {
    if (linePriority::enabled()) {
        // For the journal: one line, the message first, its level as the priority.
        std::string record(message);
        std::replace(record.begin(), record.end(), '\n', ' ');
        const bool isError = std::strcmp(levelText, "ERROR") == 0;
        LineOutput::standard().write(LineOutput::Stream::out,
                                     linePriority::marked(isError ? linePriority::error : linePriority::info, record + "\n"));
        return;
    }
    char text[kBufferSize];
    std::memset(text, 0, sizeof text);
    std::snprintf(text, sizeof text, "[%s] - [\n\n%s\n\n] - [%s - line: %d]\n\n\n", levelText, message, function,
                  line);
    // One write per line keeps concurrent lines whole, and nothing is left in a buffer: a
    // daemon ended by its signal never writes out what is still buffered, so a line could be
    // lost just when it says why the link failed. No caller waits for a blocked output.
    LineOutput::standard().write(LineOutput::Stream::out, std::string_view(text, std::strlen(text)));
}
