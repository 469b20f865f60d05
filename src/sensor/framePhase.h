#pragma once

#include <array>
#include <cstdint>

// What marks the start of a sensor's frame: two bytes at fixed offsets from it (a two-byte
// header, or a start byte and a trailer). A size of 0 means the protocol sends no frames.
struct FrameMark {
    int size = 0;
    int offsets[2] = {0, 0};
    unsigned char bytes[2] = {0, 0};

    // Offset of the mark's last byte: once it has arrived the mark can be checked.
    int span() const { return offsets[0] > offsets[1] ? offsets[0] : offsets[1]; }
};

// Frame search locked to the phase of the byte stream at which frames start.
//
// A streaming sensor's frames follow each other every `size` bytes, so the true boundary
// carries the mark at every frame, while a mark inside the data (a count of 20000 is the
// header 0x20 0x4E) comes and goes with the values. Every phase of the stream keeps a streak:
// how many of its latest frame positions in a row carried the mark. The search locks onto a
// phase only when its streak is long and at least kLockFrames longer than any other phase's,
// drops the lock at the first frame position of the locked phase without the mark (stray bytes
// on the line) or when another phase has carried the mark kLockFrames times in a row (the
// bytes no longer tell which phase is the boundary), and takes only frames at the locked phase.
//
// A mark where the lock expects one does not yet say that `size` bytes of one frame follow
// it: a byte lost in an overrun, or a frame cut short and followed by the next, puts the mark
// in the right place and the wrong bytes behind it. So a frame is taken only once the next
// frame's mark has arrived exactly `size` bytes after its own: the stream has confirmed its
// length. That costs the time until the next mark is in: at most one frame when frames follow
// each other back to back, a frame period when the sensor leaves gaps.
//
// The engine owns one per run and hands it every chunk in stream order; it is a plain value,
// so the search can be driven with byte arrays.
class FramePhase {
public:
    static constexpr int kMaxFrame = 32;
    static constexpr std::uint32_t kLockFrames = 8;
    static constexpr std::uint32_t kLongestStreak = 1u << 30;

    explicit FramePhase(const FrameMark& mark);

    // The next `length` bytes of the stream. When locked, copies the newest frame at the locked
    // phase whose length the next frame's mark has confirmed into frameBuffer and returns true,
    // unless that frame was taken before; otherwise leaves frameBuffer alone and returns false.
    // The frame may begin in an earlier chunk.
    bool scan(unsigned char* frameBuffer, const unsigned char* chunk, int length);

    bool locked() const { return lockedPhase_ >= 0; }
    // Frame starts seen in the stream that were not at the locked phase (or came before a
    // lock): what the search passed over, for the diagnostics.
    std::uint64_t passedOver() const { return passedOver_; }

private:
    // Bytes kept from earlier chunks: a confirmed frame begins less than two frames and a mark
    // before the end of the bytes seen.
    static constexpr int kHistory = 3 * kMaxFrame;

    unsigned char byteAt(std::uint64_t at, const unsigned char* chunk) const;
    bool markAt(std::uint64_t start, const unsigned char* chunk) const;
    void updateLock(bool lockedPhaseMissed);
    bool takeConfirmed(unsigned char* frameBuffer, const unsigned char* chunk, std::uint64_t end);
    void keepHistory(const unsigned char* chunk, int length);

    FrameMark mark_;
    std::uint64_t consumed_ = 0;  // bytes of the run before the current chunk
    // The last bytes before the current chunk, oldest first.
    std::array<unsigned char, kHistory> history_{};
    int historyLength_ = 0;
    std::array<std::uint32_t, kMaxFrame> streak_{};
    int lockedPhase_ = -1;
    std::uint64_t passedOver_ = 0;
    std::uint64_t takeFrom_ = 0;  // frames starting before this were taken already
};
