#pragma once

// Byte streams of a streaming sensor, as the line delivers them, for the frame-search tests and
// the benchmark: whole frames back to back, in data models that real sensors produce, with the
// positions at which the true frames start. And the tally of wrong frames that a search takes
// from them, chunk by chunk as the engine cuts them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sensor/framePhase.h"
#include "sensor/protocol.h"

namespace streams {

enum class Model {
    Clean,        // random values, no mark anywhere but at the true frame starts
    Rest,         // values at rest with a few counts of noise
    NearPattern,  // fields whose bytes form the mark at another phase in many frames
    Stray,        // NearPattern with a few random bytes between frames every 50 to 150 frames
};

inline const char* modelName(Model m) {
    switch (m) {
        case Model::Clean: return "clean";
        case Model::Rest: return "rest";
        case Model::NearPattern: return "near-pattern";
        case Model::Stray: return "stray";
    }
    return "?";
}

struct Stream {
    std::vector<unsigned char> bytes;
    std::vector<std::size_t> starts;  // where the true frames begin, ascending
};

class Generator {
public:
    Generator(const Protocol& protocol, Model model, std::uint32_t seed)
        : mark_(protocol.frameMark()), model_(model), random_(seed) {
        for (int& r : rest_) {
            r = pick(-3000, 3000);
        }
    }

    Stream generate(std::size_t frames) {
        Stream s;
        std::size_t sinceStray = 0;
        std::size_t nextStray = static_cast<std::size_t>(pick(50, 150));
        while (s.starts.size() < frames) {
            if (model_ == Model::Stray && ++sinceStray >= nextStray) {
                const int count = pick(1, 2 * mark_.size);
                for (int i = 0; i < count; ++i) {
                    s.bytes.push_back(static_cast<unsigned char>(pick(0, 255)));
                }
                sinceStray = 0;
                nextStray = static_cast<std::size_t>(pick(50, 150));
            }
            const std::size_t at = s.bytes.size();
            for (int attempt = 0;; ++attempt) {
                s.bytes.resize(at);
                const std::vector<unsigned char> f = frame();
                s.bytes.insert(s.bytes.end(), f.begin(), f.end());
                if (model_ != Model::Clean || attempt > 1000 || !falseMarkEndingFrom(s, at)) {
                    break;
                }
            }
            s.starts.push_back(at);
        }
        return s;
    }

    // The stream without its first `skip` bytes: the line joined mid-frame.
    static Stream cropped(const Stream& s, std::size_t skip) {
        Stream out;
        out.bytes.assign(s.bytes.begin() + static_cast<std::ptrdiff_t>(skip), s.bytes.end());
        for (std::size_t start : s.starts) {
            if (start >= skip) {
                out.starts.push_back(start - skip);
            }
        }
        return out;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    unsigned char anyByte() { return static_cast<unsigned char>(pick(0, 255)); }

    static void put16(std::vector<unsigned char>& f, int at, int value) {
        f[at] = static_cast<unsigned char>(value & 0xFF);
        f[at + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    }
    static void put32(std::vector<unsigned char>& f, int at, std::uint32_t bits) {
        for (int b = 0; b < 4; ++b) {
            f[at + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
    }
    static std::uint32_t floatBits(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    }

    // A count at rest, with noise.
    int count(int channel, int noise) { return rest_[channel] + pick(-noise, noise); }

    std::vector<unsigned char> frame() {
        const int size = mark_.size;
        std::vector<unsigned char> f(static_cast<std::size_t>(size), 0);
        const bool nearPattern = model_ == Model::NearPattern || model_ == Model::Stray;
        if (mark_.offsets[1] == 1 && size == 16) {  // six 16-bit counts, two bytes not examined
            for (int i = 0; i < 6; ++i) {
                int c = count(i, 3);
                if (nearPattern && (i == 2 || i == 4)) {
                    c = 20000 + pick(-2, 2);  // 0x20 0x4E when exactly 20000
                }
                put16(f, 2 + 2 * i, model_ == Model::Clean ? pick(-32768, 32767) : c);
            }
            f[14] = anyByte();
            f[15] = anyByte();
        } else if (mark_.offsets[1] == 1) {  // floats from offset 4 (29-byte frame)
            f[2] = anyByte();
            f[3] = anyByte();
            for (int i = 0; i < 6; ++i) {
                std::uint32_t bits = model_ == Model::Clean
                                         ? static_cast<std::uint32_t>(random_())
                                         : floatBits(static_cast<float>(rest_[i]) / 100.0f) + static_cast<std::uint32_t>(pick(0, 16));
                if (nearPattern && (i == 2 || i == 4)) {
                    bits = 0x412055AAu + static_cast<std::uint32_t>(pick(-2, 2));  // AA 55 when exact
                }
                put32(f, 4 + 4 * i, bits);
            }
            f[28] = anyByte();
        } else if (size == 28) {  // floats from offset 2, trailer, 0x0A
            f[1] = 0xAA;
            for (int i = 0; i < 6; ++i) {
                std::uint32_t bits = model_ == Model::Clean
                                         ? static_cast<std::uint32_t>(random_())
                                         : floatBits(static_cast<float>(rest_[i]) / 100.0f) + static_cast<std::uint32_t>(pick(0, 16));
                if (nearPattern && i == 0) {
                    // Bytes 0C/0D 00 <start byte> 3F: the start byte at offset 4 and, in about
                    // half the frames, a carriage return 26 bytes after it, in the next frame.
                    bits = 0x3F00000Cu | (static_cast<std::uint32_t>(mark_.bytes[0]) << 16) |
                           static_cast<std::uint32_t>(pick(0, 1));
                }
                put32(f, 2 + 4 * i, bits);
            }
            f[26] = 0x0D;
            f[27] = 0x0A;
        } else {  // six packed 12-bit counts, trailer, 0x0A
            for (int i = 1; i <= 9; ++i) {
                f[static_cast<std::size_t>(i)] =
                    model_ == Model::Clean ? anyByte() : static_cast<unsigned char>((rest_[i % 6] & 0xF0) | pick(0, 3));
            }
            if (nearPattern) {
                // The start byte at offset 3 and, in about half the frames, a carriage return
                // at offset 1 of the next frame (Fx count 0x0C. or 0x0D.).
                f[1] = static_cast<unsigned char>(0x0C | pick(0, 1));
                f[3] = mark_.bytes[0];
            }
            f[10] = 0x0D;
            f[11] = 0x0A;
        }
        f[static_cast<std::size_t>(mark_.offsets[0])] = mark_.bytes[0];
        f[static_cast<std::size_t>(mark_.offsets[1])] = mark_.bytes[1];
        return f;
    }

    // Whether a mark that ends at or after `from` begins anywhere but at a true frame start.
    bool falseMarkEndingFrom(const Stream& s, std::size_t from) const {
        const auto span = static_cast<std::size_t>(mark_.span());
        for (std::size_t last = std::max(from, span); last < s.bytes.size(); ++last) {
            const std::size_t p = last - span;
            if (s.bytes[p + static_cast<std::size_t>(mark_.offsets[0])] == mark_.bytes[0] &&
                s.bytes[p + static_cast<std::size_t>(mark_.offsets[1])] == mark_.bytes[1] &&
                !std::binary_search(s.starts.begin(), s.starts.end(), p) && p != from) {
                return true;
            }
        }
        return false;
    }

    FrameMark mark_;
    Model model_;
    std::mt19937 random_;
    int rest_[6] = {};
};

// The start of the newest true frame that lies wholly inside [begin, begin + length), or -1.
inline long newestTrueFrame(const Stream& s, std::size_t begin, std::size_t length, std::size_t size) {
    long newest = -1;
    for (std::size_t start : s.starts) {
        if (start >= begin && start + size <= begin + length) {
            newest = static_cast<long>(start);
        }
    }
    return newest;
}

struct Tally {
    std::uint64_t chunks = 0;
    std::uint64_t taken = 0;
    std::uint64_t wrong = 0;  // taken, but not the newest true frame of the chunk
};

// Cuts the stream into the engine's chunks and gives each to `search(frameBuffer, chunk,
// length)`, which answers whether it took a frame.
template <class Search>
Tally tally(const Stream& s, int frameSize, Search&& search) {
    Tally t;
    const auto size = static_cast<std::size_t>(frameSize);
    const std::size_t chunk = 2 * size;
    std::vector<unsigned char> frame(size);
    for (std::size_t at = 0; at + chunk <= s.bytes.size(); at += chunk) {
        ++t.chunks;
        if (!search(frame.data(), s.bytes.data() + at, static_cast<int>(chunk))) {
            continue;
        }
        ++t.taken;
        const long newest = newestTrueFrame(s, at, chunk, size);
        if (newest < 0 || std::memcmp(frame.data(), s.bytes.data() + newest, size) != 0) {
            ++t.wrong;
        }
    }
    return t;
}

// The plain scan (scanData) as a search: a frame was taken when two buffers with different old
// contents agree afterwards.
inline auto plainScan(const Protocol& protocol) {
    return [&protocol](unsigned char* frame, const unsigned char* chunk, int length) {
        const auto size = static_cast<std::size_t>(protocol.getBuffSize());
        std::vector<unsigned char> a(size, 0x00), b(size, 0xFF);
        protocol.scanData(a.data(), chunk, length);
        protocol.scanData(b.data(), chunk, length);
        if (a != b) {
            return false;
        }
        std::memcpy(frame, a.data(), size);
        return true;
    };
}

}  // namespace streams
