#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

#include "log/result.h"
#include "sensor/runOutcome.h"

class Protocol;

// The sensor's serial line for one run: opened, set up for the sensor's type, flushed and sent
// its start command; closed when the run ends (retries every 30 seconds for days must not leak
// descriptors). Reads never wait.
class SerialLine {
public:
    // Opens `path` for `protocol`; on failure the run's outcome, already printed where the
    // log shows it.
    static Result<SerialLine, RunOutcome> open(const std::string& path, const Protocol& protocol);

    SerialLine(SerialLine&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SerialLine& operator=(SerialLine&&) = delete;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;
    ~SerialLine();

    // One read of what the line holds, up to `size` bytes: read(2)'s result and errno.
    ssize_t read(unsigned char* into, std::size_t size) const;

private:
    explicit SerialLine(int fd) : fd_(fd) {}

    int fd_;
};
