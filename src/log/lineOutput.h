#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Where every line the daemon prints goes: standard output or standard error. The threads
// that stream (the read loop, the sender) and the one that answers the front end must never
// wait on output, whatever is behind it: a pipe that nobody reads, a journal that stalls, a
// terminal held by flow control. A text is written at once when that cannot block; otherwise
// it is queued whole and one writer thread writes the queue in order. When the queue is full,
// texts are dropped and counted, and once output flows again a line says how many.
class LineOutput {
public:
    enum class Stream { out, err };

    // Bytes that may wait for a blocked stream: ten seconds of the sender's value lines.
    static constexpr std::size_t kQueueLimit = 256 * 1024;

    // The process's standard output and error; lives for the whole process. The first call
    // fixes its queue limit.
    static LineOutput& standard(std::size_t queueLimit = kQueueLimit);

    LineOutput(int outFd, int errFd, std::size_t queueLimit = kQueueLimit);
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // One or more whole lines, each ended by a newline; never waits on the stream.
    void write(Stream stream, std::string_view text);
    // Waits until everything queued has been written, or up to `limitMs`; for a process about
    // to end on its own and for tests. Returns whether the queue was empty.
    bool drain(int limitMs);

private:
    struct Entry {
        Stream stream;
        std::string text;
    };

    int fdOf(Stream stream) const { return stream == Stream::out ? outFd_ : errFd_; }
    // Writes what can go without blocking; returns how many bytes went.
    std::size_t writeNow(int fd, std::string_view text);
    void enqueue(Stream stream, std::string_view text);
    void writerLoop();

    const int outFd_;
    const int errFd_;
    const std::size_t queueLimit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Entry> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;       // the writer holds texts taken from the queue
    std::uint64_t droppedUnreported_ = 0;
    bool stopping_ = false;
    std::thread writer_;  // started when a text first has to wait
};
