// Every sensor protocol's frame search and decoder on arbitrary received bytes: the input as
// one chunk of any length, and cut into the engine's chunks of two frame lengths. A frame that
// is taken must be bytes of the chunk that begin with the protocol's header or start byte and
// lie wholly inside it, and it must be the newest such frame; decoding any frame appends
// exactly six values. The phase-locked search, fed the input as one stream, takes only bytes of
// the stream that carry the frame mark and whose length the next mark or a pause confirmed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "support/plainScan.h"
#include "sensor/sensorTypes.h"

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Whether the mark sits at `at` of the bytes.
bool markAt(const FrameMark& mark, const unsigned char* bytes, std::size_t at) {
    return bytes[at + static_cast<std::size_t>(mark.offsets[0])] == mark.bytes[0] &&
           bytes[at + static_cast<std::size_t>(mark.offsets[1])] == mark.bytes[1];
}

// Start of the newest frame wholly inside the chunk that carries the protocol's mark (its
// header, or its start byte and carriage return); -1 when there is none.
int newestFrame(const Protocol& protocol, const unsigned char* chunk, int length) {
    const FrameMark mark = protocol.frameMark();
    const int size = protocol.getBuffSize();
    for (int n = length - size; size > 0 && n >= 0; --n) {
        if (markAt(mark, chunk, static_cast<std::size_t>(n))) {
            return n;
        }
    }
    return -1;
}

void scanAndDecode(const Protocol& protocol, const unsigned char* chunk, int length) {
    const auto size = static_cast<std::size_t>(protocol.getBuffSize());
    // Two frame buffers with different old contents: a frame was taken when both now agree.
    std::vector<unsigned char> first(size, 0x00);
    std::vector<unsigned char> second(size, 0xFF);
    plain::scan(protocol, first.data(), chunk, length);
    plain::scan(protocol, second.data(), chunk, length);
    const bool taken = size > 0 && first == second;
    const int newest = newestFrame(protocol, chunk, length);
    check(taken == (newest >= 0));
    if (taken) {
        check(std::memcmp(first.data(), chunk + newest, size) == 0);
    }
    std::vector<double> values = {42.0};
    protocol.analysis(values, first.data());
    check(values.size() == (protocol.getType() == -1 ? 1u : 7u) && values[0] == 42.0);
}

// The stream through one search in reads whose lengths the input's first byte picks, each read
// followed by the line emptied and, every other read, a pause: every frame taken carries the
// mark, and either the next frame's mark follows it within the bytes a sensor may add, or the
// read it came with ends there.
void phaseSearch(const Protocol& protocol, const std::vector<unsigned char>& input) {
    const FrameMark mark = protocol.frameMark();
    const auto size = static_cast<std::size_t>(protocol.getBuffSize());
    FramePhase phase(mark);
    unsigned char frame[FramePhase::kMaxFrame];
    const std::size_t readLength = input.empty() ? 1 : 1 + input[0] % (3 * std::max<std::size_t>(size, 1));
    bool pause = false;
    for (std::size_t at = 0; size > 0 && at < input.size(); pause = !pause) {
        const std::size_t end = std::min(input.size(), at + readLength);
        FramePhase::Found found = phase.scan(frame, input.data() + at, static_cast<int>(end - at));
        phase.lineDrained();
        at = end;
        bool byPause = false;
        if (pause) {
            const FramePhase::Found quiet = phase.lineQuiet(frame);
            byPause = quiet.taken;
            found = quiet.taken ? quiet : found;
        }
        if (!found.taken) {
            continue;
        }
        check(found.end <= end && found.end >= size);
        const std::size_t start = found.end - size;
        check(std::memcmp(frame, input.data() + start, size) == 0 && markAt(mark, input.data(), start));
        bool followed = false;
        for (std::size_t pitch = size; pitch <= size + FramePhase::kMaxExtra && !followed; ++pitch) {
            followed = start + pitch + static_cast<std::size_t>(mark.span()) < end && markAt(mark, input.data(), start + pitch);
        }
        check(followed || (byPause && end - found.end <= FramePhase::kMaxExtra));
    }
    check(size > 0 || !phase.locked());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    size = std::min(size, kMaxInput);
    // A copy of exactly the input's length, so that a read past the chunk shows at once.
    const std::vector<unsigned char> input(data, data + size);
    std::vector<const Protocol*> protocols;
    for (const SensorType& type : kSensorTypes) {
        protocols.push_back(protocolForType(type.code));
    }
    protocols.push_back(protocolForType(kNullSensorType.code));
    for (const Protocol* each : protocols) {
        const Protocol& protocol = *each;
        scanAndDecode(protocol, input.data(), static_cast<int>(input.size()));
        phaseSearch(protocol, input);
        const std::size_t chunkSize = 2 * static_cast<std::size_t>(protocol.getBuffSize());
        for (std::size_t at = 0; chunkSize > 0 && at + chunkSize <= input.size(); at += chunkSize) {
            const std::vector<unsigned char> chunk(input.begin() + static_cast<std::ptrdiff_t>(at),
                                                   input.begin() + static_cast<std::ptrdiff_t>(at + chunkSize));
            scanAndDecode(protocol, chunk.data(), static_cast<int>(chunk.size()));
        }
        // Any bytes at all as a frame.
        if (size >= static_cast<std::size_t>(protocol.getBuffSize()) && protocol.getBuffSize() > 0) {
            const std::vector<unsigned char> frame(input.begin(), input.begin() + protocol.getBuffSize());
            std::vector<double> values;
            protocol.analysis(values, frame.data());
            check(values.size() == 6);
        }
    }
    return 0;
}
