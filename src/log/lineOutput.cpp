#include "log/lineOutput.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

// A write of at most this many bytes to a stream that polls writable does not block: a pipe
// then has a free buffer, a socket room for it, and a file never waits for a reader.
constexpr std::size_t kAtomicWrite = PIPE_BUF;

// A regular file takes any write without waiting for a reader.
bool regularFile(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool writable(int fd) {
    pollfd watch{fd, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (watch.revents & POLLOUT) != 0;
}

// The whole text, waiting as long as the stream makes it; false when the stream is gone.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd watch{fd, POLLOUT, 0};
            ::poll(&watch, 1, 1000);  // a descriptor set non-blocking by whoever shares it
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

LineOutput& LineOutput::standard(std::size_t queueLimit) {
    // Never destroyed: threads of the daemon print up to the moment the process ends.
    static LineOutput* const output = new LineOutput(STDOUT_FILENO, STDERR_FILENO, queueLimit);
    return *output;
}

LineOutput::LineOutput(int outFd, int errFd, std::size_t queueLimit)
    : outFd_(outFd), errFd_(errFd), queueLimit_(queueLimit) {}

LineOutput::~LineOutput() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void LineOutput::write(Stream stream, std::string_view text) {
    if (text.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    const int fd = fdOf(stream);
    if (queue_.empty() && !writing_ && (text.size() <= kAtomicWrite || regularFile(fd))) {
        const std::size_t written = writeNow(fd, text);
        if (written == text.size()) {
            return;
        }
        text.remove_prefix(written);
    }
    enqueue(stream, text);
}

std::size_t LineOutput::writeNow(int fd, std::string_view text) {
    if (!writable(fd)) {
        return 0;
    }
    for (;;) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            return static_cast<std::size_t>(written);
        }
        if (errno != EINTR) {
            // Gone (a closed pipe) or full after all: the writer deals with it.
            return 0;
        }
    }
}

void LineOutput::enqueue(Stream stream, std::string_view text) {
    if (queuedBytes_ + text.size() > queueLimit_) {
        droppedUnreported_ += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        return;
    }
    queue_.push_back({stream, std::string(text)});
    queuedBytes_ += text.size();
    if (!writer_.joinable()) {
        writer_ = std::thread([this] {
            // Named here rather than through the core's helper, which this layer lies below.
            ::pthread_setname_np(::pthread_self(), "halvornd-out");
            writerLoop();
        });
    }
    wake_.notify_one();
}

void LineOutput::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) {
            return;  // stopping, and everything written
        }
        std::deque<Entry> batch;
        batch.swap(queue_);
        queuedBytes_ = 0;
        writing_ = true;
        lock.unlock();
        for (const Entry& entry : batch) {
            writeAll(fdOf(entry.stream), entry.text);
        }
        lock.lock();
        writing_ = false;
        if (droppedUnreported_ > 0 && queue_.empty()) {
            // Output flows again: say what it left out, where the gap is.
            const std::string note = "Output was blocked: " + std::to_string(droppedUnreported_) + " lines dropped\n";
            droppedUnreported_ = 0;
            queue_.push_back({Stream::out, note});
            queuedBytes_ += note.size();
            continue;
        }
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
}

bool LineOutput::drain(int limitMs) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return queue_.empty() && !writing_; });
}
