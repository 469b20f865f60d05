#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

// Gathers the bytes read from the line into chunks of twice the frame size. A read may bring
// any number of bytes up to room(), which spans `chunksPerRead` chunks, so one call fetches
// all that is waiting: the chunks come out the same however the line's bytes were split
// between reads.
class ChunkReader {
public:
    explicit ChunkReader(std::size_t chunkSize, std::size_t chunksPerRead = 1)
        : chunkSize_(chunkSize),
          buffer_(chunkSize > 0 ? chunkSize * (chunksPerRead > 0 ? chunksPerRead : 1) : kNullScratch) {}

    // Where the next read puts its bytes, and how many fit there.
    unsigned char* space() { return buffer_.data() + fill_; }
    std::size_t room() const { return buffer_.size() - fill_; }

    // Takes `count` bytes just read into space(); calls onChunk(chunk, length) for every chunk
    // they complete, oldest first. Without frames (chunk size 0) every byte completes an
    // empty chunk.
    template <class OnChunk>
    void received(std::size_t count, OnChunk&& onChunk) {
        if (chunkSize_ == 0) {
            for (std::size_t i = 0; i < count; ++i) {
                onChunk(buffer_.data(), 0);
            }
            return;
        }
        fill_ += count;
        std::size_t at = 0;
        for (; fill_ - at >= chunkSize_; at += chunkSize_) {
            onChunk(buffer_.data() + at, static_cast<int>(chunkSize_));
        }
        // The start of the next chunk moves to the front (less than a chunk).
        if (at > 0) {
            std::memmove(buffer_.data(), buffer_.data() + at, fill_ - at);
            fill_ -= at;
        }
    }

private:
    static constexpr std::size_t kNullScratch = 64;  // bytes of a frameless line, read and dropped
    const std::size_t chunkSize_;
    std::vector<unsigned char> buffer_;
    std::size_t fill_ = 0;
};
