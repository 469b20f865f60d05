#pragma once

// Byte streams of a streaming sensor, as the line delivers them, for the frame-search tests and
// the benchmark: whole frames back to back, in data models that real sensors produce, with the
// positions at which the true frames start, and with the faults of a bad line now and then.
// (frameTally.h counts the wrong frames a search takes from them.)

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "sensor/framePhase.h"
#include "sensor/protocol.h"

namespace streams {

enum class Model {
    Clean,        // random values, no mark anywhere but at the true frame starts
    Rest,         // values at rest with a few counts of noise
    NearPattern,  // fields whose bytes form the mark at another phase in many frames
    Stray,        // NearPattern with a few random bytes between frames every 50 to 150 frames
    MarkInData,   // Rest, with the mark's bytes also at one place inside every frame (a channel
                  // that holds exactly the mark's value)
};

// What a faulty line does to every n-th frame.
enum class LineFault {
    None,
    LostByte,  // one byte of the frame lost, anywhere in it (an overrun)
    CutFrame,  // before the frame, the start of another one cut short: stray bytes led by the mark
    LoneMark,  // after the frame, the mark's leading bytes alone (header pair or start byte)
    ExtraByte,  // after the frame, one byte of any value (a check byte the frame does not count)
};

inline const char* faultName(LineFault f) {
    switch (f) {
        case LineFault::None: return "none";
        case LineFault::LostByte: return "a byte lost";
        case LineFault::CutFrame: return "a frame cut short before";
        case LineFault::LoneMark: return "a lone mark after";
        case LineFault::ExtraByte: return "an extra byte after";
    }
    return "?";
}

inline const char* modelName(Model m) {
    switch (m) {
        case Model::Clean: return "clean";
        case Model::Rest: return "rest";
        case Model::NearPattern: return "near-pattern";
        case Model::Stray: return "stray";
        case Model::MarkInData: return "mark in data";
    }
    return "?";
}

struct Stream {
    std::vector<unsigned char> bytes;
    std::vector<std::size_t> starts;  // where the true (whole) frames begin, ascending
    std::vector<std::size_t> glitches;  // where a line fault begins, ascending
    // Where each write of the sensor ends: a frame with what the line's faults put before and
    // after it, sent as one burst.
    std::vector<std::size_t> writes;
    std::size_t pitch = 0;  // bytes from one frame start to the next on an undisturbed line
};

class Generator {
public:
    // Frames are built from the type's row: its framing and where its values lie. A row this
    // does not know how to build is a mistake of the test, not a stream to guess at.
    Generator(const Protocol& protocol, Model model, std::uint32_t seed)
        : mark_(protocol.frameMark()), type_(protocol.sensorType()), model_(model), random_(seed) {
        if (!buildable(type_)) {
            throw std::invalid_argument(std::string("no frames of ") + type_.name +
                                        " can be built: a frame kind sensorStreams.h does not know");
        }
        for (int& r : rest_) {
            r = pick(-3000, 3000);
        }
    }

    // Every `every`-th frame (0: about every 50 to 150 frames, at random) meets the fault.
    Generator& withFault(LineFault fault, int every) {
        fault_ = fault;
        faultEvery_ = every;
        return *this;
    }

    Stream generate(std::size_t frames) {
        Stream s;
        s.pitch = static_cast<std::size_t>(mark_.size) + (fault_ == LineFault::ExtraByte && faultEvery_ == 1 ? 1 : 0);
        std::size_t sinceStray = 0;
        std::size_t nextStray = static_cast<std::size_t>(pick(50, 150));
        std::size_t sinceFault = 0;
        std::size_t nextFault = nextFaultAfter();
        for (std::size_t sent = 0; sent < frames; ++sent) {
            if (model_ == Model::Stray && ++sinceStray >= nextStray) {
                s.glitches.push_back(s.bytes.size());
                const int count = pick(1, 2 * mark_.size);
                for (int i = 0; i < count; ++i) {
                    s.bytes.push_back(static_cast<unsigned char>(pick(0, 255)));
                }
                sinceStray = 0;
                nextStray = static_cast<std::size_t>(pick(50, 150));
            }
            const bool faulty = fault_ != LineFault::None && ++sinceFault >= nextFault;
            if (faulty) {
                sinceFault = 0;
                nextFault = nextFaultAfter();
                s.glitches.push_back(s.bytes.size());
            }
            if (faulty && fault_ == LineFault::CutFrame) {
                const std::vector<unsigned char> cut = frame();
                const int lead = mark_.offsets[1] == 1 ? 2 : 1;
                s.bytes.insert(s.bytes.end(), cut.begin(), cut.begin() + pick(lead, mark_.size - 1));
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
            if (faulty && fault_ == LineFault::LostByte) {
                s.bytes.erase(s.bytes.begin() + static_cast<std::ptrdiff_t>(at) + pick(0, mark_.size - 1));
                s.writes.push_back(s.bytes.size());
                continue;  // no whole frame
            }
            s.starts.push_back(at);
            if (faulty && fault_ == LineFault::LoneMark) {
                s.bytes.push_back(mark_.bytes[0]);
                if (mark_.offsets[1] == 1) {
                    s.bytes.push_back(mark_.bytes[1]);
                }
            }
            if (faulty && fault_ == LineFault::ExtraByte) {
                s.bytes.push_back(anyByte());
            }
            s.writes.push_back(s.bytes.size());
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
        for (std::size_t glitch : s.glitches) {
            if (glitch >= skip) {
                out.glitches.push_back(glitch - skip);
            }
        }
        for (std::size_t write : s.writes) {
            if (write > skip) {
                out.writes.push_back(write - skip);
            }
        }
        out.pitch = s.pitch;
        return out;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::size_t nextFaultAfter() {
        return static_cast<std::size_t>(faultEvery_ > 0 ? faultEvery_ : pick(50, 150));
    }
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

    // The count whose bytes are the header pair (20000 for 0x20 0x4E).
    int headerCount() const { return static_cast<std::int16_t>(type_.framing.first | (type_.framing.second << 8)); }

    // A count at rest, with noise.
    int count(int channel, int noise) { return rest_[channel] + pick(-noise, noise); }

    // The kinds of frame built here: counts behind a header, floats behind a header or a start
    // byte, packed counts behind a start byte; each may end in a carriage return and 0x0A.
    static bool buildable(const SensorType& type) {
        const ValueLayout& v = type.values;
        const bool header = type.framing.kind == Framing::header || type.framing.kind == Framing::headerAndTrailer;
        const int end = type.frameSize - (type.framing.hasTrailer() ? 2 : 0);
        const bool fits = v.offset >= (header ? 2 : 1) && v.offset + v.bytes() <= end;
        switch (v.kind) {
            case ValueLayout::counts16: return header && fits;
            case ValueLayout::floats32: return type.framing.kind != Framing::none && fits;
            case ValueLayout::packed12: return type.framing.kind == Framing::trailer && fits;
            case ValueLayout::none: break;
        }
        return false;
    }

    std::vector<unsigned char> frame() {
        const int size = mark_.size;
        const int at = type_.values.offset;
        const int end = size - (type_.framing.hasTrailer() ? 2 : 0);  // where the trailer begins
        std::vector<unsigned char> f(static_cast<std::size_t>(size), 0);
        const bool nearPattern = model_ == Model::NearPattern || model_ == Model::Stray;
        const bool header = type_.framing.kind != Framing::trailer;
        if (type_.values.kind == ValueLayout::counts16) {  // bytes after the counts not examined
            for (int i = 0; i < 6; ++i) {
                int c = count(i, 3);
                if (nearPattern && (i == 2 || i == 4)) {
                    c = headerCount() + pick(-2, 2);  // the header pair when exact
                }
                put16(f, at + 2 * i, model_ == Model::Clean ? pick(-32768, 32767) : c);
            }
            for (int i = at + 12; i < end; ++i) {
                f[static_cast<std::size_t>(i)] = anyByte();
            }
        } else if (type_.values.kind == ValueLayout::floats32 && header) {
            for (int i = 2; i < at; ++i) {
                f[static_cast<std::size_t>(i)] = anyByte();
            }
            for (int i = 0; i < 6; ++i) {
                std::uint32_t bits = model_ == Model::Clean
                                         ? static_cast<std::uint32_t>(random_())
                                         : floatBits(static_cast<float>(rest_[i]) / 100.0f) + static_cast<std::uint32_t>(pick(0, 16));
                if (nearPattern && (i == 2 || i == 4)) {
                    bits = 0x412055AAu + static_cast<std::uint32_t>(pick(-2, 2));  // AA 55 when exact
                }
                put32(f, at + 4 * i, bits);
            }
            for (int i = at + 24; i < end; ++i) {
                f[static_cast<std::size_t>(i)] = anyByte();
            }
        } else if (type_.values.kind == ValueLayout::floats32) {  // behind a start byte
            for (int i = 1; i < at; ++i) {
                f[static_cast<std::size_t>(i)] = 0xAA;
            }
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
                put32(f, at + 4 * i, bits);
            }
        } else {  // six packed 12-bit counts behind a start byte
            for (int i = at; i < at + 9; ++i) {
                f[static_cast<std::size_t>(i)] =
                    model_ == Model::Clean ? anyByte() : static_cast<unsigned char>((rest_[i % 6] & 0xF0) | pick(0, 3));
            }
            if (nearPattern) {
                // The start byte at offset 3 and, in about half the frames, a carriage return
                // at offset 1 of the next frame (Fx count 0x0C. or 0x0D.).
                f[1] = static_cast<unsigned char>(0x0C | pick(0, 1));
                f[3] = mark_.bytes[0];
            }
        }
        if (type_.framing.hasTrailer()) {
            f[static_cast<std::size_t>(size - 2)] = 0x0D;
            f[static_cast<std::size_t>(size - 1)] = 0x0A;
        }
        if (model_ == Model::MarkInData) {
            // Header types: the first channel holds the header pair. Start-byte types: the start
            // byte at offset 4 and a carriage return at offset 2, where the next frame's copy
            // completes the mark of the one before.
            f[header ? 2 : 4] = mark_.bytes[0];
            f[header ? 3 : 2] = mark_.bytes[1];
        }
        f[static_cast<std::size_t>(mark_.offsets[0])] = mark_.bytes[0];
        f[static_cast<std::size_t>(mark_.offsets[1])] = mark_.bytes[1];
        if (type_.framing.kind == Framing::headerAndTrailer) {
            f[1] = type_.framing.second;  // the mark holds the header's first byte only
        }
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
    const SensorType& type_;
    Model model_;
    std::mt19937 random_;
    int rest_[6] = {};
    LineFault fault_ = LineFault::None;
    int faultEvery_ = 0;
};

}  // namespace streams
