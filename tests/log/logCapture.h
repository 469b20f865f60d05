#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

// Catches what the process writes to standard output between construction and finish(), by
// pointing descriptor 1 at a temporary file. Standard output is flushed at both ends, so no
// line still buffered is missed.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        if (saved_ >= 0 && file_ != nullptr) {
            dup2(fileno(file_), STDOUT_FILENO);
        }
    }

    ~StdoutCapture() { finish(); }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string finish() {
        if (file_ == nullptr) {
            return text_;
        }
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        std::rewind(file_);
        char chunk[4096];
        std::size_t count = 0;
        while ((count = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
            text_.append(chunk, count);
        }
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

// The whole line the logger writes for a message.
inline std::string logLine(const std::string& level, const std::string& message) {
    const bool error = level == "ERROR";
    return "[" + level + "] - [\n\n" + message + "\n\n] - [" + (error ? "ERROR_LOG" : "INFO_LOG") +
           " - line: " + (error ? "97" : "87") + "]\n\n\n";
}

inline std::string errorLine(const std::string& message) { return logLine("ERROR", message); }
inline std::string infoLine(const std::string& message) { return logLine("INFO", message); }
