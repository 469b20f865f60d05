// The phase-locked frame search against the plain scan (scanData), on generated sensor streams of
// every type, cut into the engine's chunks at every alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sensor/chunkReader.h"
#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "support/sensorStreams.h"

namespace {

using streams::Generator;
using streams::Model;

std::vector<const Protocol*> sensorTypes() {
    std::vector<const Protocol*> types;
    for (int code = 0; code < 100; ++code) {
        const Protocol* p = protocolForType(code);
        if (p->getType() == -1) {
            break;
        }
        types.push_back(p);
    }
    return types;
}

auto phaseSearch(FramePhase& phase) {
    return [&phase](unsigned char* frame, const unsigned char* chunk, int length) {
        return phase.scan(frame, chunk, length);
    };
}

}  // namespace

TEST(FramePhase, CleanStreamsGiveThePlainScansFramesOnceLocked) {
    ASSERT_EQ(sensorTypes().size(), 9u);
    for (const Protocol* p : sensorTypes()) {
        const int size = p->getBuffSize();
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            const streams::Stream whole = Generator(*p, Model::Clean, seed).generate(60);
            for (int align = 0; align < 2 * size; ++align) {
                SCOPED_TRACE(testing::Message() << "type " << p->getType() << " seed " << seed << " alignment " << align);
                const streams::Stream s = Generator::cropped(whole, static_cast<std::size_t>(align));
                FramePhase phase(p->frameMark());
                std::vector<unsigned char> mine(static_cast<std::size_t>(size), 0x11);
                std::vector<unsigned char> plain(static_cast<std::size_t>(size), 0x11);
                int chunks = 0;
                int lockedAt = -1;
                for (std::size_t at = 0; at + 2 * size <= s.bytes.size(); at += 2 * size, ++chunks) {
                    const unsigned char* chunk = s.bytes.data() + at;
                    const bool taken = phase.scan(mine.data(), chunk, 2 * size);
                    p->scanData(plain.data(), chunk, 2 * size);
                    if (lockedAt < 0 && taken) {
                        lockedAt = chunks;
                    }
                    if (lockedAt < 0) {
                        ASSERT_EQ(mine, std::vector<unsigned char>(static_cast<std::size_t>(size), 0x11)) << "taken before locking";
                    } else {
                        ASSERT_TRUE(taken) << "chunk " << chunks;
                        ASSERT_EQ(mine, plain) << "chunk " << chunks;
                    }
                }
                EXPECT_GE(lockedAt, 0);
                EXPECT_LE(lockedAt, 5) << "locked late";
            }
        }
    }
}

// Noise at rest, counts near the header's value, false trailers in half the frames, stray
// bytes between frames: whatever is taken is the newest true frame of its chunk, the search
// locks anew after every burst of stray bytes, and the plain scan (scanData) shows that the streams
// do hold the patterns.
TEST(FramePhase, NoisyAndGlitchedStreamsNeverGiveAWrongFrame) {
    for (Model model : {Model::Rest, Model::NearPattern, Model::Stray}) {
        std::uint64_t plainWrong = 0;
        for (const Protocol* p : sensorTypes()) {
            const int size = p->getBuffSize();
            for (std::uint32_t seed = 1; seed <= 4; ++seed) {
                const streams::Stream whole = Generator(*p, model, seed).generate(1500);
                for (int align = 0; align < size; align += 3) {
                    SCOPED_TRACE(testing::Message() << streams::modelName(model) << " type " << p->getType()
                                                    << " seed " << seed << " alignment " << align);
                    const streams::Stream s = Generator::cropped(whole, static_cast<std::size_t>(align));
                    FramePhase phase(p->frameMark());
                    const streams::Tally mine = streams::tally(s, size, phaseSearch(phase));
                    ASSERT_EQ(mine.wrong, 0u);
                    // Stray bytes every 50 to 150 frames cost a few chunks each at most.
                    EXPECT_GT(mine.taken, mine.chunks * 3 / 4) << mine.taken << " of " << mine.chunks;
                    plainWrong += streams::tally(s, size, streams::plainScan(*p)).wrong;
                }
            }
        }
        if (model != Model::Rest) {
            EXPECT_GT(plainWrong, 0u) << streams::modelName(model) << " holds no false pattern";
        }
    }
}

TEST(FramePhase, ConstantDataWithTheMarkAtAnotherPhaseIsNeverTaken) {
    // Fz held at exactly 20000: 0x20 0x4E at offset 6 of every frame, indistinguishable from
    // the header by the bytes alone.
    const Protocol& p = *protocolForType(4);
    std::vector<unsigned char> f(16, 0);
    f[0] = 0x20, f[1] = 0x4E, f[6] = 0x20, f[7] = 0x4E;
    std::vector<unsigned char> stream;
    for (int i = 0; i < 400; ++i) {
        stream.insert(stream.end(), f.begin(), f.end());
    }
    FramePhase phase(p.frameMark());
    unsigned char frame[16];
    for (std::size_t at = 0; at + 32 <= stream.size(); at += 32) {
        ASSERT_FALSE(phase.scan(frame, stream.data() + at, 32)) << "chunk at " << at;
    }
}

// Stray bytes that move the old phase onto a place where the data carries the mark in two of
// every three frames: the old phase's position on the stray bytes misses and drops the lock
// before any frame at the old phase is taken again, and the search locks on the moved boundary.
TEST(FramePhase, StrayBytesThatMoveTheOldPhaseOntoFalseMarksGiveNoWrongFrame) {
    const Protocol& p = *protocolForType(4);
    auto frameAt = [](int i) {
        std::vector<unsigned char> f(16, 0);
        f[0] = 0x20, f[1] = 0x4E;
        f[2] = static_cast<unsigned char>(i), f[3] = static_cast<unsigned char>(i >> 8);  // Fx: the frame's number
        const int fz = i % 3 != 0 ? 20000 : 1234;  // 0x20 0x4E at offset 6 in two of three frames
        f[6] = static_cast<unsigned char>(fz), f[7] = static_cast<unsigned char>(fz >> 8);
        return f;
    };
    for (int strays = 1; strays < 16; ++strays) {
        SCOPED_TRACE(testing::Message() << strays << " stray bytes");
        std::vector<std::vector<unsigned char>> frames;
        std::vector<unsigned char> stream;
        for (int i = 0; i < 120; ++i) {
            if (i == 60) {
                stream.insert(stream.end(), static_cast<std::size_t>(strays), 0x11);
            }
            frames.push_back(frameAt(i));
            stream.insert(stream.end(), frames.back().begin(), frames.back().end());
        }
        FramePhase phase(p.frameMark());
        std::vector<unsigned char> frame(16);
        int taken = 0;
        int takenAfter = 0;
        for (std::size_t at = 0; at + 32 <= stream.size(); at += 32) {
            if (phase.scan(frame.data(), stream.data() + at, 32)) {
                ++taken;
                takenAfter += at > 61 * 16 ? 1 : 0;
                ASSERT_NE(std::find(frames.begin(), frames.end(), frame), frames.end())
                    << "a frame that was never sent, from the chunk at " << at;
            }
        }
        EXPECT_GT(takenAfter, 0) << "no frame after the stray bytes";
    }
}

TEST(FramePhase, AFrameDamagedAfterItsMarkIsDecodedAsReceived) {
    const Protocol& p = *protocolForType(0);
    streams::Stream s = Generator(p, Model::Rest, 7).generate(40);
    // Damage the data of the frame that ends the chunk at 30 * 28 bytes.
    const std::size_t damaged = s.starts[29];
    s.bytes[damaged + 5] ^= 0xFF;
    FramePhase phase(p.frameMark());
    unsigned char frame[28];
    for (std::size_t at = 0; at + 56 <= 30 * 28; at += 56) {
        phase.scan(frame, s.bytes.data() + at, 56);
    }
    EXPECT_EQ(std::vector<unsigned char>(frame, frame + 28),
              std::vector<unsigned char>(s.bytes.begin() + static_cast<std::ptrdiff_t>(damaged),
                                         s.bytes.begin() + static_cast<std::ptrdiff_t>(damaged + 28)));
}

// The read loop fetches all waiting bytes in one read, up to the end of the chunk or over
// several chunks: however the line splits the stream, the chunks and the frames taken are
// those of a read per byte.
TEST(ChunkReader, RandomSplitsGiveTheChunksAndFramesOfByteByByteReads) {
    std::mt19937 random(11);
    for (const Protocol* p : sensorTypes()) {
        SCOPED_TRACE(p->getType());
        const streams::Stream s = Generator(*p, Model::Stray, 5).generate(600);
        auto run = [&](std::size_t chunksPerRead, auto nextSplit) {
            std::vector<std::vector<unsigned char>> seen;  // each chunk, then the frame taken or nothing
            ChunkReader reader(2 * static_cast<std::size_t>(p->getBuffSize()), chunksPerRead);
            FramePhase phase(p->frameMark());
            std::size_t at = 0;
            while (at < s.bytes.size()) {
                const std::size_t waiting = std::min(nextSplit(), s.bytes.size() - at);
                const std::size_t n = std::min(waiting, reader.room());
                std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(at), n, reader.space());
                at += n;
                reader.received(n, [&](const unsigned char* chunk, int length) {
                    seen.emplace_back(chunk, chunk + length);
                    std::vector<unsigned char> frame(static_cast<std::size_t>(p->getBuffSize()));
                    seen.push_back(phase.scan(frame.data(), chunk, length) ? frame : std::vector<unsigned char>{});
                });
            }
            return seen;
        };
        const auto byteByByte = run(1, [] { return std::size_t{1}; });
        EXPECT_GT(byteByByte.size(), 100u);
        for (const std::size_t chunksPerRead : {1, 3, 64}) {
            SCOPED_TRACE(chunksPerRead);
            const auto split = run(chunksPerRead, [&] {
                return static_cast<std::size_t>(std::uniform_int_distribution<int>(1, 500)(random));
            });
            EXPECT_EQ(split, byteByByte);
        }
    }
}

TEST(ChunkReader, WithoutFramesEveryByteCompletesAnEmptyChunk) {
    ChunkReader reader(0);
    ASSERT_GT(reader.room(), 0u);
    int emptyChunks = 0;
    reader.received(5, [&](const unsigned char*, int length) { emptyChunks += length == 0 ? 1 : 100; });
    EXPECT_EQ(emptyChunks, 5);
}
