#include "log/logger.h"

#include "log/lineOutput.h"
#include "log/linePriority.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// The one instance; created on the first log call and kept for the life of the process.
std::atomic<Logger*> s_logger_prt{nullptr};
std::mutex s_creation_mutex;

}  // namespace

Logger* Logger::getInstance() {
    Logger* logger = s_logger_prt.load(std::memory_order_acquire);
    if (logger == nullptr) {
        initLogger();
        logger = s_logger_prt.load(std::memory_order_acquire);
    }
    return logger;
}

void Logger::initLogger() {
    // Threads that log for the first time at the same moment must still share one instance.
    std::lock_guard lock(s_creation_mutex);
    if (s_logger_prt.load(std::memory_order_relaxed) == nullptr) {
        s_logger_prt.store(new Logger(), std::memory_order_release);
    }
}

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

Logger::DisperseMsg::DisperseMsg() : buffer_(new char[kBufferSize]()) {}

Logger::DisperseMsg::~DisperseMsg() { delete[] buffer_; }

void Logger::DisperseMsg::append(const std::string& text) {
    constexpr std::uint64_t limit = kBufferSize - 1;
    if (count_ >= limit) {
        return;
    }
    const std::uint64_t room = limit - count_;
    const int wanted = std::snprintf(buffer_ + count_, room, "%s", text.c_str());
    if (wanted <= 0) {
        return;
    }
    // snprintf reports what it wanted to write; only what fitted (less its zero) counts.
    count_ += std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), room - 1);
}

const char* Logger::DisperseMsg::get_msg() const { return buffer_; }
