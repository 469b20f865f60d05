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

// The bytes of the frame that begins at `start`.
std::vector<unsigned char> bytesOfFrame(const streams::Stream& s, std::size_t start, int size) {
    return {s.bytes.begin() + static_cast<std::ptrdiff_t>(start),
            s.bytes.begin() + static_cast<std::ptrdiff_t>(start) + size};
}

auto phaseSearch(FramePhase& phase) {
    return [&phase](unsigned char* frame, const unsigned char* chunk, int length) {
        return phase.scan(frame, chunk, length);
    };
}

}  // namespace

// Once locked, every chunk gives a frame: the plain scan's (the newest wholly inside the chunk)
// when the next frame's mark is in too, else the one before it, never older.
TEST(FramePhase, CleanStreamsGiveThePlainScansFramesAtMostOneFrameLaterOnceLocked) {
    ASSERT_EQ(sensorTypes().size(), 9u);
    for (const Protocol* p : sensorTypes()) {
        const int size = p->getBuffSize();
        const auto span = static_cast<std::size_t>(p->frameMark().span());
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
                int olderThanPlain = 0;
                for (std::size_t at = 0; at + 2 * size <= s.bytes.size(); at += 2 * size, ++chunks) {
                    const unsigned char* chunk = s.bytes.data() + at;
                    const bool taken = phase.scan(mine.data(), chunk, 2 * size);
                    p->scanData(plain.data(), chunk, 2 * size);
                    if (lockedAt < 0 && taken) {
                        lockedAt = chunks;
                    }
                    if (lockedAt < 0) {
                        ASSERT_EQ(mine, std::vector<unsigned char>(static_cast<std::size_t>(size), 0x11)) << "taken before locking";
                        continue;
                    }
                    ASSERT_TRUE(taken) << "chunk " << chunks;
                    const long confirmed = streams::newestConfirmedFrame(s, at + 2 * size, static_cast<std::size_t>(size), span);
                    ASSERT_GE(confirmed, 0);
                    ASSERT_EQ(mine, bytesOfFrame(s, static_cast<std::size_t>(confirmed), size)) << "chunk " << chunks;
                    if (mine != plain) {
                        ++olderThanPlain;
                        ASSERT_EQ(plain, bytesOfFrame(s, static_cast<std::size_t>(confirmed) + static_cast<std::size_t>(size), size))
                            << "more than one frame older than the plain scan's, chunk " << chunks;
                    }
                }
                EXPECT_GE(lockedAt, 0);
                EXPECT_LE(lockedAt, 5) << "locked late";
                // Whether a chunk ends before the next frame's mark is in depends on the
                // alignment alone: one frame older in every chunk or in none.
                EXPECT_TRUE(olderThanPlain == 0 || olderThanPlain == chunks - lockedAt) << olderThanPlain;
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
                    const streams::Tally mine = streams::tally(s, p->frameMark(), phaseSearch(phase));
                    ASSERT_EQ(mine.wrong, 0u);
                    // Stray bytes every 50 to 150 frames cost a few chunks each at most.
                    EXPECT_GT(mine.taken, mine.chunks * 3 / 4) << mine.taken << " of " << mine.chunks;
                    plainWrong += streams::tally(s, p->frameMark(), streams::plainScan(*p)).wrong;
                }
            }
        }
        if (model != Model::Rest) {
            EXPECT_GT(plainWrong, 0u) << streams::modelName(model) << " holds no false pattern";
        }
    }
}

// A mark where the lock expects it is not enough: the frame is taken once the next frame's
// mark has arrived right after it, and never when the next mark comes a byte early.
TEST(FramePhase, AFrameIsTakenOnlyOnceTheNextFramesMarkConfirmsItsLength) {
    const Protocol& p = *protocolForType(4);
    auto frame = [](int fx) {
        std::vector<unsigned char> f(16, 0);
        f[0] = 0x20, f[1] = 0x4E, f[2] = static_cast<unsigned char>(fx), f[3] = static_cast<unsigned char>(fx >> 8);
        return f;
    };
    FramePhase phase(p.frameMark());
    std::vector<unsigned char> taken(16);
    auto feed = [&](const std::vector<unsigned char>& bytes) { return phase.scan(taken.data(), bytes.data(), static_cast<int>(bytes.size())); };
    for (int i = 0; i < 10; ++i) {
        feed(frame(i));
    }
    ASSERT_TRUE(phase.locked());
    ASSERT_EQ(taken, frame(8)) << "confirmed by the mark of frame 9";

    // Frame 10 confirms frame 9; frame 10 itself waits for the next mark.
    EXPECT_TRUE(feed(frame(10)));
    EXPECT_EQ(taken, frame(9));
    const std::vector<unsigned char> next = frame(11);
    EXPECT_FALSE(feed({next[0]}));
    EXPECT_TRUE(feed({next[1]}));
    EXPECT_EQ(taken, frame(10));

    // Frame 12 loses its last byte (an overrun): frame 13's mark comes a byte early, so
    // frame 12 is never taken; the lock is dropped, and nothing is taken until it is back.
    feed({next.begin() + 2, next.end()});
    std::vector<unsigned char> shortened = frame(12);
    shortened.pop_back();
    feed(shortened);
    for (int i = 13; i < 18; ++i) {
        feed(frame(i));
        EXPECT_NE(taken, shortened) << "frame " << i;
    }
    EXPECT_FALSE(phase.locked());
}

// The faults of a bad line on every type and data model, every tenth frame (a lone mark: after
// every frame too): no frame is taken that the sensor did not send whole, and after a fault
// that is spaced from the next, frames come again within a dozen frame lengths.
TEST(FramePhase, LineFaultsNeverGiveAWrongFrame) {
    using streams::LineFault;
    struct Case {
        LineFault fault;
        int every;  // 0: 50 to 150 frames apart
    };
    const Case cases[] = {
        {LineFault::LostByte, 10}, {LineFault::CutFrame, 10}, {LineFault::LoneMark, 10}, {LineFault::LoneMark, 1},
        {LineFault::LostByte, 0},  {LineFault::CutFrame, 0},  {LineFault::LoneMark, 0},
    };
    for (const Case c : cases) {
        for (Model model : {Model::Clean, Model::Rest}) {
            for (const Protocol* p : sensorTypes()) {
                const int size = p->getBuffSize();
                std::uint64_t chunks = 0, taken = 0;
                std::uint32_t slowestRecovery = 0;
                for (std::uint32_t seed = 1; seed <= 2; ++seed) {
                    const streams::Stream whole = Generator(*p, model, seed).withFault(c.fault, c.every).generate(c.every == 0 ? 1200 : 300);
                    for (int align = 0; align < 2 * size; align += 3) {
                        SCOPED_TRACE(testing::Message() << streams::faultName(c.fault) << " every " << c.every << " "
                                                        << streams::modelName(model) << " type " << p->getType()
                                                        << " seed " << seed << " alignment " << align);
                        const streams::Stream s = Generator::cropped(whole, static_cast<std::size_t>(align));
                        FramePhase phase(p->frameMark());
                        const streams::Tally mine = streams::tally(s, p->frameMark(), phaseSearch(phase));
                        ASSERT_EQ(mine.wrong, 0u);
                        chunks += mine.chunks, taken += mine.taken;
                        if (c.every == 0) {
                            EXPECT_GE(mine.recoveryFrames.size() + 1, s.glitches.size()) << "no frame after a fault";
                            slowestRecovery = std::max(slowestRecovery, streams::percentile(mine.recoveryFrames, 100));
                        }
                    }
                }
                SCOPED_TRACE(testing::Message() << streams::faultName(c.fault) << " every " << c.every << " "
                                                << streams::modelName(model) << " type " << p->getType());
                if (c.every == 0) {
                    EXPECT_GT(taken, chunks * 3 / 4);
                    EXPECT_LE(slowestRecovery, 12u);
                }
                if (c.fault == LineFault::LoneMark && c.every == 1) {
                    EXPECT_EQ(taken, 0u) << "a frame every frame length plus a mark has no phase to lock onto";
                }
            }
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
    // Damage the data of the frame that the chunk ending at 30 * 28 bytes gives: the newest
    // whose successor's mark is in.
    const std::size_t damaged = s.starts[28];
    s.bytes[damaged + 5] ^= 0xFF;
    FramePhase phase(p.frameMark());
    unsigned char frame[28];
    for (std::size_t at = 0; at + 56 <= 30 * 28; at += 56) {
        phase.scan(frame, s.bytes.data() + at, 56);
    }
    EXPECT_EQ(std::vector<unsigned char>(frame, frame + 28), bytesOfFrame(s, damaged, 28));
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
