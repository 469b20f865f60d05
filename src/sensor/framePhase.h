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

// Frame search locked to where frames start in the byte stream.
//
// A streaming sensor's frames follow each other at a fixed pitch: every `size` bytes, or a
// byte or two more when the sensor puts something after each frame. The true frame starts carry
// the mark at every frame, while a mark inside the data (a count of 20000 is the header 0x20
// 0x4E) comes and goes with the values. For every pitch and every phase of the stream the
// search keeps a streak: how many of its latest frame positions in a row carried the mark. It
// locks onto a phase only when its streak is long and at least kLockFrames longer than any
// other's, drops the lock at the first locked position without the mark (stray or lost bytes)
// or when another phase has carried the mark kLockFrames times in a row, and takes only frames
// at the locked phase.
//
// When the data carries the mark at the same place in every frame (a channel that holds
// exactly the mark's value), two phases carry it for ever and the bytes alone cannot tell which
// is the boundary. How the line delivers them can: a sensor sends a frame in one burst and then
// waits, so the reads that find the line empty stop at the true boundary. The search keeps
// where the last reads stopped (lineDrained) and lets those votes decide between such phases,
// at the frame's own pitch only.
//
// A mark where the lock expects one does not yet say that `size` bytes of one frame follow
// it: a byte lost in an overrun, or a frame cut short and followed by the next, puts the mark
// in the right place and the wrong bytes behind it. So a frame is found only once its length
// is confirmed, whichever comes first:
// - the next frame's mark has arrived one pitch after its own (when frames come back to back,
//   that costs the mark's bytes);
// - the line has stayed quiet since the frame's last byte (lineQuiet), the stream ending right
//   at the frame's end: a frame that had lost a byte ends one byte early, and the next frame's
//   bytes follow its first without a pause.
//
// The engine owns one per run and hands it every read in stream order; it is a plain value, so
// the search can be driven with byte arrays.
class FramePhase {
public:
    static constexpr int kMaxFrame = 32;
    // Bytes a sensor may put after every frame (a check byte, a line end).
    static constexpr int kMaxExtra = 2;
    static constexpr int kMaxPitch = kMaxFrame + kMaxExtra;
    static constexpr std::uint32_t kLockFrames = 8;
    static constexpr std::uint32_t kLongestStreak = 1u << 30;
    // Where the latest reads that emptied the line stopped; a phase whose rival also carries
    // the mark in every frame needs three in four of them, and more than twice its rival's. A
    // line that never pauses spreads them over every phase, far from that.
    static constexpr int kVotes = 16;
    static constexpr int kMinVotes = 12;

    // What one call found: frames whose length the stream confirmed at the locked phase, and
    // whether the newest of them was copied into the frame buffer.
    struct Found {
        int frames = 0;
        bool taken = false;
        std::uint64_t end = 0;  // stream position just past the taken frame's last byte
    };

    explicit FramePhase(const FrameMark& mark);

    // The next `length` bytes of the stream. When locked, copies the newest frame at the locked
    // phase that the next frame's mark confirmed and that was not found before into
    // frameBuffer; otherwise leaves frameBuffer alone. The frame may begin in an earlier read.
    Found scan(unsigned char* frameBuffer, const unsigned char* bytes, int length);
    // The read loop took in everything the line held: the stream stops here for now.
    void lineDrained();
    // The line has brought nothing since the last byte scanned, for longer than a pause inside
    // a frame can last. Takes the frame that ends right there, if it is at the locked phase.
    Found lineQuiet(unsigned char* frameBuffer);

    bool locked() const { return lockedPhase_ >= 0; }
    int pitch() const { return mark_.size + lockedExtra_; }
    // Frame starts seen in the stream that were not at the locked phase (or came before a
    // lock): what the search passed over, for the diagnostics.
    std::uint64_t passedOver() const { return passedOver_; }
    // Bytes seen since the start of the run.
    std::uint64_t position() const { return consumed_; }

private:
    // Bytes kept from earlier reads: a confirmed frame begins less than two pitches and a mark
    // before the end of the bytes seen.
    static constexpr int kHistory = 3 * kMaxPitch;
    struct Phase {
        int extra = 0;  // pitch - size
        int phase = -1;
    };

    unsigned char byteAt(std::uint64_t at, const unsigned char* bytes) const;
    bool markAt(std::uint64_t start, const unsigned char* bytes) const;
    std::uint32_t& streak(Phase p) { return streak_[static_cast<std::size_t>(p.extra)][static_cast<std::size_t>(p.phase)]; }
    std::uint32_t streakOf(Phase p) const {
        return streak_[static_cast<std::size_t>(p.extra)][static_cast<std::size_t>(p.phase)];
    }
    // After the streaks changed at `position`: drops a lock that a rival phase now contends, or
    // locks when one phase stands out. A new lock finds the frames its streak covers; returns
    // how many, the newest in `newest`.
    int updateLock(std::uint64_t position, std::uint64_t& newest);
    bool chooseByVotes(Phase best, const Phase* rivals, int rivalCount, Phase& chosen) const;
    bool boundaryVotesFavour(int phase, const Phase* rivals, int count) const;
    int votesFor(int phase) const;
    // The newest locked frame start whose whole mark lies before `end`, or false.
    bool newestLockedMark(std::uint64_t end, std::uint64_t& start) const;
    Found take(unsigned char* frameBuffer, const unsigned char* bytes, std::uint64_t start, int frames);
    void keepHistory(const unsigned char* bytes, int length);

    FrameMark mark_;
    std::uint64_t consumed_ = 0;  // bytes of the run before the current read
    // The last bytes before the current read, oldest first.
    std::array<unsigned char, kHistory> history_{};
    int historyLength_ = 0;
    std::array<std::array<std::uint32_t, kMaxPitch>, kMaxExtra + 1> streak_{};
    int lockedExtra_ = 0;
    int lockedPhase_ = -1;
    std::uint64_t passedOver_ = 0;
    std::uint64_t takeFrom_ = 0;  // frames starting before this were found already
    std::array<std::uint64_t, kVotes> votes_{};  // stream positions where reads emptied the line
    int voteCount_ = 0;
    int nextVote_ = 0;
};
