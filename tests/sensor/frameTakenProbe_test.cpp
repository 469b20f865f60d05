// Counting the frames that the frame search takes, for every sensor type of the catalogue:
// a chunk with a frame counts once (also when the frame equals the last one), a chunk without
// one counts nothing and leaves the frame buffer exactly as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/diagnostics.h"
#include "sensor/frameTakenProbe.h"
#include "sensor/protocol.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One valid frame of the type, built from the documented layouts: its first byte(s) and, for
// the trailer-framed types, 0x0D 0x0A at the end; the bytes between are arbitrary.
Bytes frameOf(int type, unsigned char fill) {
    const int size = protocolForType(type)->getBuffSize();
    Bytes f(static_cast<std::size_t>(size), fill);
    switch (type) {
        case 3: f[0] = 0xAA; f[1] = 0x55; break;
        case 0: case 5: f[0] = 0x48; f[size - 2] = 0x0D; f[size - 1] = 0x0A; break;
        case 6: f[0] = 0x49; f[size - 2] = 0x0D; f[size - 1] = 0x0A; break;
        default: f[0] = 0x20; f[1] = 0x4E; break;
    }
    return f;
}

class Counted {
public:
    Counted() : diagnostics_([this] { return us_.load(); }) {}

    // Frames counted since the last call: the rate of a second that the clock then leaves.
    std::uint32_t taken() {
        us_ += 1000000;
        const auto count = diagnostics_.snapshot().framesPerS;
        us_ += 1000000;
        return count;
    }
    Diagnostics& diagnostics() { return diagnostics_; }

private:
    std::atomic<std::int64_t> us_{1000000};
    Diagnostics diagnostics_;
};

void search(const Protocol& p, Bytes& frameBuffer, const Bytes& chunk, Diagnostics& diagnostics) {
    const FrameTakenProbe probe(frameBuffer.data(), p.getBuffSize(), diagnostics);
    p.scanData(frameBuffer.data(), chunk.data(), static_cast<int>(chunk.size()));
}

TEST(FrameTakenProbe, CountsEveryFrameTakenAndLeavesTheBufferAsTheSearchLeftIt) {
    for (int type = 0; type < 9; ++type) {
        SCOPED_TRACE(type);
        const Protocol& p = *protocolForType(type);
        const std::size_t size = static_cast<std::size_t>(p.getBuffSize());
        Counted counted;
        Bytes frameBuffer(size, 0);  // as the engine starts: zeros
        const Bytes noFrame(2 * size, 0x01);

        search(p, frameBuffer, noFrame, counted.diagnostics());
        EXPECT_EQ(counted.taken(), 0u);
        EXPECT_EQ(frameBuffer, Bytes(size, 0));

        const Bytes frame = frameOf(type, 0x02);
        Bytes chunk = noFrame;
        std::copy(frame.begin(), frame.end(), chunk.begin() + 3);
        search(p, frameBuffer, chunk, counted.diagnostics());
        EXPECT_EQ(counted.taken(), 1u);
        EXPECT_EQ(frameBuffer, frame);

        search(p, frameBuffer, noFrame, counted.diagnostics());
        EXPECT_EQ(counted.taken(), 0u);
        EXPECT_EQ(frameBuffer, frame);

        search(p, frameBuffer, chunk, counted.diagnostics());  // the same frame again
        search(p, frameBuffer, chunk, counted.diagnostics());
        EXPECT_EQ(counted.taken(), 2u);
        EXPECT_EQ(frameBuffer, frame);
    }
}

TEST(FrameTakenProbe, TheNullProtocolHasNoFramesToCount) {
    Counted counted;
    const Protocol& p = *protocolForType(-1);
    const Bytes chunk{0x48, 0x0D, 0x0A};
    const FrameTakenProbe probe(nullptr, p.getBuffSize(), counted.diagnostics());
    p.scanData(nullptr, chunk.data(), 0);
    EXPECT_EQ(counted.taken(), 0u);
}

}  // namespace
