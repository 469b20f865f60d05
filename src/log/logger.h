#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "log/checkedFormat.h"

// The controller link's diagnostic lines. Each line goes to standard output in one write, so
// lines of threads that log at the same time never interleave. Nothing here has state: every
// line goes the one way console lines go (lineOutput.h).
class Logger {
public:
    enum Level { Info = 0, Error = 2 };

    static constexpr std::size_t kBufferSize = 8192;

    // Formats the arguments with the printf-style format and logs the result.
    template <Level level, typename... Args>
    static void log(const std::string& format, const char* function, int line, Args... args);

    // Logs the message as it is: no conversion is interpreted.
    template <Level level>
    static void log(const std::string& message, const char* function, int line);

    template <Level level>
    static const char* logLevelString();

private:
    // Strings are handed to the formatter as their characters; everything else as it is.
    template <typename T>
    static auto printfArg(const T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            return value.c_str();
        } else {
            return value;
        }
    }

    static void writeLine(const char* levelText, const char* message, const char* function, int line);
};

template <Logger::Level level>
const char* Logger::logLevelString() {
    static_assert(level == Info || level == Error, "only INFO and ERROR lines are written");
    if constexpr (level == Info) {
        return "INFO";
    } else {
        return "ERROR";
    }
}

template <Logger::Level level, typename... Args>
void Logger::log(const std::string& format, const char* function, int line, Args... args) {
    char message[kBufferSize];
    std::memset(message, 0, sizeof message);
    // The format has come here from a literal that the entry points' CheckedFormat matched
    // against these arguments at compile time; the compiler cannot see that through the
    // std::string, so its own check is off for this one call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(message, sizeof message, format.c_str(), printfArg(args)...);
#pragma GCC diagnostic pop
    log<level>(std::string(message), function, line);
}

template <Logger::Level level>
void Logger::log(const std::string& message, const char* function, int line) {
    writeLine(logLevelString<level>(), message.c_str(), function, line);
}

// The two entry points. With arguments the format is checked against them by the compiler;
// without, the text is the message as it stands, percent signs and all.
inline void ERROR_LOG(const char* message) {
    Logger::log<Logger::Error>(std::string(message), "ERROR_LOG", 97);
}

template <typename... Args>
    requires(sizeof...(Args) > 0)
void ERROR_LOG(std::type_identity_t<CheckedFormat<Args...>> format, Args... args) {
    Logger::log<Logger::Error, Args...>(std::string(format.text()), "ERROR_LOG", 97, args...);
}

inline void INFO_LOG(const char* message) {
    Logger::log<Logger::Info>(std::string(message), "INFO_LOG", 87);
}

template <typename... Args>
    requires(sizeof...(Args) > 0)
void INFO_LOG(std::type_identity_t<CheckedFormat<Args...>> format, Args... args) {
    Logger::log<Logger::Info, Args...>(std::string(format.text()), "INFO_LOG", 87, args...);
}
