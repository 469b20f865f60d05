#pragma once

// The tally of wrong frames that a frame search takes from a stream of sensorStreams.h, read by
// read: the phase-locked search as the read loop drives it, and the plain scan beside it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "support/plainScan.h"
#include "support/sensorStreams.h"

namespace streams {

// The start of the newest true frame whose length the stream has confirmed by `end`: the next
// true frame begins right after it and that one's mark has arrived. -1 when there is none.
inline long newestConfirmedFrame(const Stream& s, std::size_t end, std::size_t size, std::size_t span) {
    const std::size_t pitch = std::max(s.pitch, size);
    auto next = std::upper_bound(s.starts.begin(), s.starts.end(), end);
    while (next != s.starts.begin()) {
        --next;
        const std::size_t start = *next;
        if (start + pitch + span < end && next + 1 != s.starts.end() && next[1] == start + pitch) {
            return static_cast<long>(start);
        }
    }
    return -1;
}

struct Tally {
    std::uint64_t reads = 0;
    std::uint64_t taken = 0;
    std::uint64_t found = 0;  // frames the search says it found whole (the taken ones among them)
    // Taken, but not the bytes of a true frame that the stream had confirmed by then or that is
    // newer: values no frame held, or an old frame sent on as new.
    std::uint64_t wrong = 0;
    // Per frame taken: how many bytes after its last one the read that gave it ended.
    std::vector<std::uint32_t> lateBytes;
    // Per line fault: how many frame lengths after its first byte the read that gave the next
    // frame ended; faults the stream ends before are left out.
    std::vector<std::uint32_t> recoveryFrames;
};

// How the line hands the stream to the read loop.
enum class Reads {
    Chunks,  // frames back to back, each read anywhere from one to three frame lengths
    Writes,  // each write of the sensor whole, then the line quiet: a sensor that pauses between frames
};

inline const char* readsName(Reads r) { return r == Reads::Chunks ? "back to back" : "with pauses"; }

// Where each read of the stream ends. Back to back, a read ends wherever the line happened to
// be when the read loop looked, so the lengths are drawn at random (seeded by the stream).
inline std::vector<std::size_t> readEnds(const Stream& s, std::size_t size, Reads reads) {
    if (reads == Reads::Writes) {
        return s.writes;
    }
    std::mt19937 random(static_cast<std::uint32_t>(s.bytes.size()));
    std::vector<std::size_t> ends;
    for (std::size_t at = std::uniform_int_distribution<std::size_t>(size, 3 * size)(random); at <= s.bytes.size();
         at += std::uniform_int_distribution<std::size_t>(size, 3 * size)(random)) {
        ends.push_back(at);
    }
    return ends;
}

// The phase-locked search as the read loop drives it: every read scanned, the line emptied
// after each, and quiet after each write when the sensor pauses.
struct PhaseSearch {
    explicit PhaseSearch(const FrameMark& mark) : phase(mark) {}
    bool scan(unsigned char* frame, const unsigned char* bytes, int length) { return count(phase.scan(frame, bytes, length)); }
    void drained() { phase.lineDrained(); }
    bool quiet(unsigned char* frame) { return count(phase.lineQuiet(frame)); }
    bool count(const FramePhase::Found& f) {
        found += static_cast<std::uint64_t>(f.frames);
        return f.taken;
    }
    FramePhase phase;
    std::uint64_t found = 0;
};

// Gives the stream to `search` read by read (search.scan(frameBuffer, bytes, length) answers
// whether it took a frame; drained() and quiet(frameBuffer) follow as the line allows).
template <class Search>
Tally tally(const Stream& s, const FrameMark& mark, Search& search, Reads reads = Reads::Chunks) {
    Tally t;
    const auto size = static_cast<std::size_t>(mark.size);
    const auto span = static_cast<std::size_t>(mark.span());
    std::vector<unsigned char> frame(size);
    std::size_t glitch = 0;  // the first fault not yet followed by a frame taken
    auto judge = [&](std::size_t end) {
        ++t.taken;
        const long confirmed = newestConfirmedFrame(s, end, size, span);
        long held = -1;
        for (auto it = std::upper_bound(s.starts.begin(), s.starts.end(), end); it != s.starts.begin();) {
            const std::size_t start = *--it;
            if (static_cast<long>(start) < confirmed || start + 4 * size < end) {
                break;
            }
            if (start + size <= end && std::memcmp(frame.data(), s.bytes.data() + start, size) == 0) {
                held = static_cast<long>(start);
                break;
            }
        }
        if (held < 0) {
            ++t.wrong;
            return;
        }
        t.lateBytes.push_back(static_cast<std::uint32_t>(end - (static_cast<std::size_t>(held) + size)));
        for (; glitch < s.glitches.size() && s.glitches[glitch] < static_cast<std::size_t>(held); ++glitch) {
            t.recoveryFrames.push_back(static_cast<std::uint32_t>((end - s.glitches[glitch] + size - 1) / size));
        }
    };
    std::size_t at = 0;
    for (const std::size_t end : readEnds(s, size, reads)) {
        ++t.reads;
        if (search.scan(frame.data(), s.bytes.data() + at, static_cast<int>(end - at))) {
            judge(end);
        }
        search.drained();
        if (reads == Reads::Writes && search.quiet(frame.data())) {
            judge(end);
        }
        at = end;
    }
    if constexpr (std::is_same_v<Search, PhaseSearch>) {
        t.found = search.found;
    }
    return t;
}

// The q-th percentile (nearest rank) of figures, 0 for none.
inline std::uint32_t percentile(std::vector<std::uint32_t> figures, double q) {
    if (figures.empty()) {
        return 0;
    }
    std::sort(figures.begin(), figures.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q / 100.0 * static_cast<double>(figures.size())));
    return figures[std::clamp<std::size_t>(rank, 1, figures.size()) - 1];
}

// The plain scan (plain::scan) as a search: a frame was taken when two buffers with different old
// contents agree afterwards. It knows nothing of pauses.
struct PlainSearch {
    explicit PlainSearch(const Protocol& protocol) : protocol(protocol) {}
    bool scan(unsigned char* frame, const unsigned char* bytes, int length) {
        const auto size = static_cast<std::size_t>(protocol.getBuffSize());
        std::vector<unsigned char> a(size, 0x00), b(size, 0xFF);
        plain::scan(protocol, a.data(), bytes, length);
        plain::scan(protocol, b.data(), bytes, length);
        if (a != b) {
            return false;
        }
        std::memcpy(frame, a.data(), size);
        return true;
    }
    void drained() {}
    bool quiet(unsigned char*) { return false; }
    const Protocol& protocol;
};

}  // namespace streams
