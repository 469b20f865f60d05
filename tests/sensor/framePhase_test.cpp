// The phase-locked frame search on generated sensor streams of every type, read as a line
// delivers them: back to back in chunks at every alignment, or a write at a time with pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "support/frameTally.h"
#include "support/sensorStreams.h"

namespace {

using streams::Generator;
using streams::Model;
using streams::Reads;

std::vector<const Protocol*> sensorTypes() {
    std::vector<const Protocol*> types;
    for (const SensorType& type : kSensorTypes) {
        types.push_back(protocolForType(type.code));
    }
    return types;
}

// The bytes of the frame that begins at `start`.
std::vector<unsigned char> bytesOfFrame(const streams::Stream& s, std::size_t start, int size) {
    return {s.bytes.begin() + static_cast<std::ptrdiff_t>(start),
            s.bytes.begin() + static_cast<std::ptrdiff_t>(start) + size};
}

// The index in s.starts of the frame that begins at `start`.
long frameIndex(const streams::Stream& s, std::size_t start) {
    const auto it = std::lower_bound(s.starts.begin(), s.starts.end(), start);
    return it != s.starts.end() && *it == start ? it - s.starts.begin() : -1;
}

}  // namespace

// Once locked, every read gives the newest frame whose length the stream has confirmed: back to
// back, the one the next frame's mark follows; with pauses, the frame the read just brought.
// Every frame from the first found on is found once.
TEST(FramePhase, CleanStreamsGiveEveryFrameOnceAndTheNewestConfirmedInEveryRead) {
    for (const Protocol* p : sensorTypes()) {
        const int size = p->getBuffSize();
        const auto span = static_cast<std::size_t>(p->frameMark().span());
        for (const Reads reads : {Reads::Chunks, Reads::Writes}) {
            for (std::uint32_t seed = 1; seed <= 2; ++seed) {
                const streams::Stream whole = Generator(*p, Model::Clean, seed).generate(60);
                for (int align = 0; align < 2 * size; align += reads == Reads::Chunks ? 1 : size) {
                    SCOPED_TRACE(testing::Message() << "type " << p->getType() << " " << streams::readsName(reads)
                                                    << " seed " << seed << " alignment " << align);
                    const streams::Stream s = Generator::cropped(whole, static_cast<std::size_t>(align));
                    FramePhase phase(p->frameMark());
                    std::vector<unsigned char> frame(static_cast<std::size_t>(size), 0x11);
                    long first = -1, last = -1;
                    std::uint64_t found = 0;
                    std::size_t at = 0;
                    int readsBeforeLock = 0;
                    for (const std::size_t end : streams::readEnds(s, static_cast<std::size_t>(size), reads)) {
                        FramePhase::Found f = phase.scan(frame.data(), s.bytes.data() + at, static_cast<int>(end - at));
                        phase.lineDrained();
                        if (reads == Reads::Writes) {
                            const FramePhase::Found quiet = phase.lineQuiet(frame.data());
                            f.frames += quiet.frames;
                            f.taken = f.taken || quiet.taken;
                            f.end = quiet.taken ? quiet.end : f.end;
                        }
                        at = end;
                        found += static_cast<std::uint64_t>(f.frames);
                        if (first < 0 && !f.taken) {
                            ++readsBeforeLock;
                            ASSERT_EQ(f.frames, 0);
                            continue;
                        }
                        ASSERT_TRUE(f.taken) << "read ending at " << end;
                        const long taken = frameIndex(s, f.end - static_cast<std::size_t>(size));
                        ASSERT_GE(taken, 0);
                        ASSERT_EQ(frame, bytesOfFrame(s, s.starts[static_cast<std::size_t>(taken)], size));
                        if (reads == Reads::Chunks) {
                            ASSERT_EQ(static_cast<long>(s.starts[static_cast<std::size_t>(taken)]),
                                      streams::newestConfirmedFrame(s, end, static_cast<std::size_t>(size), span));
                        } else {
                            ASSERT_EQ(f.end, end) << "not the frame the read brought";
                        }
                        first = first < 0 ? taken - f.frames + 1 : first;
                        last = taken;
                    }
                    ASSERT_GE(first, 0) << "never locked";
                    EXPECT_LE(readsBeforeLock, 10) << "locked late";
                    EXPECT_EQ(found, static_cast<std::uint64_t>(last - first + 1)) << "a frame found twice or not at all";
                }
            }
        }
    }
}

// Noise at rest, counts near the header's value, false trailers in half the frames, stray
// bytes between frames, read back to back or with pauses: whatever is taken is a true frame
// and the newest confirmed or newer, the search locks anew after every burst of stray bytes,
// and the plain scan (plain::scan) shows that the streams do hold the patterns.
TEST(FramePhase, NoisyAndGlitchedStreamsNeverGiveAWrongFrame) {
    for (Model model : {Model::Rest, Model::NearPattern, Model::Stray}) {
        std::uint64_t plainWrong = 0;
        for (const Reads reads : {Reads::Chunks, Reads::Writes}) {
            for (const Protocol* p : sensorTypes()) {
                const int size = p->getBuffSize();
                for (std::uint32_t seed = 1; seed <= 3; ++seed) {
                    const streams::Stream whole = Generator(*p, model, seed).generate(1500);
                    for (int align = 0; align < size; align += reads == Reads::Chunks ? 3 : size) {
                        SCOPED_TRACE(testing::Message() << streams::modelName(model) << " " << streams::readsName(reads)
                                                        << " type " << p->getType() << " seed " << seed << " alignment " << align);
                        const streams::Stream s = Generator::cropped(whole, static_cast<std::size_t>(align));
                        streams::PhaseSearch phase(p->frameMark());
                        const streams::Tally mine = streams::tally(s, p->frameMark(), phase, reads);
                        ASSERT_EQ(mine.wrong, 0u);
                        // Stray bytes every 50 to 150 frames cost a few reads each at most.
                        EXPECT_GT(mine.taken, mine.reads * 3 / 4) << mine.taken << " of " << mine.reads;
                        streams::PlainSearch plain(*p);
                        plainWrong += streams::tally(s, p->frameMark(), plain, reads).wrong;
                    }
                }
            }
        }
        if (model != Model::Rest) {
            EXPECT_GT(plainWrong, 0u) << streams::modelName(model) << " holds no false pattern";
        }
    }
}

// A mark where the lock expects it is not enough: a frame is taken once the next frame's mark
// has arrived right after it, or once the line falls quiet right at its end; never when the next
// mark comes a byte early, nor when the line falls quiet a byte short.
TEST(FramePhase, AFrameIsTakenOnceTheNextMarkOrAPauseRightAfterItConfirmsItsLength) {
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
    EXPECT_EQ(feed(frame(10)).frames, 1);
    EXPECT_EQ(taken, frame(9));
    const std::vector<unsigned char> next = frame(11);
    EXPECT_FALSE(feed({next[0]}).taken);
    EXPECT_TRUE(feed({next[1]}).taken);
    EXPECT_EQ(taken, frame(10));

    // The rest of frame 11, then the line falls quiet: frame 11 is whole, and found once.
    feed({next.begin() + 2, next.end()});
    const FramePhase::Found quiet = phase.lineQuiet(taken.data());
    EXPECT_EQ(quiet.frames, 1);
    EXPECT_EQ(taken, frame(11));
    EXPECT_EQ(phase.lineQuiet(taken.data()).frames, 0);
    EXPECT_EQ(feed(frame(12)).frames, 0) << "frame 11 found a second time";

    // Frame 13 loses its last byte (an overrun) and the line falls quiet a byte short: not
    // whole. Frame 14's mark comes a byte early, so frame 13 is never taken; the lock is
    // dropped, and nothing is taken until it is back.
    phase.lineQuiet(taken.data());
    EXPECT_EQ(taken, frame(12));
    std::vector<unsigned char> shortened = frame(13);
    shortened.pop_back();
    EXPECT_FALSE(feed(shortened).taken);
    EXPECT_FALSE(phase.lineQuiet(taken.data()).taken);
    for (int i = 14; i < 18; ++i) {
        feed(frame(i));
        phase.lineQuiet(taken.data());
        EXPECT_NE(taken, shortened) << "frame " << i;
    }
    EXPECT_FALSE(phase.locked());
}

// The faults of a bad line on every type and data model, every tenth frame (a lone mark: after
// every frame too), read back to back and with pauses: no frame is taken that the sensor did
// not send whole, and after a fault that is spaced from the next, frames come again within a
// dozen frame lengths.
TEST(FramePhase, LineFaultsNeverGiveAWrongFrame) {
    using streams::LineFault;
    struct Case {
        LineFault fault;
        int every;  // 0: 50 to 150 frames apart
    };
    const Case cases[] = {
        {LineFault::LostByte, 10}, {LineFault::CutFrame, 10}, {LineFault::LoneMark, 10}, {LineFault::LoneMark, 1},
        {LineFault::ExtraByte, 10}, {LineFault::LostByte, 0}, {LineFault::CutFrame, 0},  {LineFault::LoneMark, 0},
    };
    for (const Case c : cases) {
        for (const Reads reads : {Reads::Chunks, Reads::Writes}) {
            for (Model model : {Model::Clean, Model::Rest}) {
                for (const Protocol* p : sensorTypes()) {
                    const int size = p->getBuffSize();
                    std::uint64_t readCount = 0, taken = 0;
                    std::uint32_t slowestRecovery = 0;
                    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
                        const streams::Stream whole =
                            Generator(*p, model, seed).withFault(c.fault, c.every).generate(c.every == 0 ? 1200 : 300);
                        for (int align = 0; align < 2 * size; align += reads == Reads::Chunks ? 3 : 2 * size) {
                            SCOPED_TRACE(testing::Message() << streams::faultName(c.fault) << " every " << c.every << " "
                                                            << streams::readsName(reads) << " " << streams::modelName(model)
                                                            << " type " << p->getType() << " seed " << seed << " alignment " << align);
                            const streams::Stream s = Generator::cropped(whole, static_cast<std::size_t>(align));
                            streams::PhaseSearch phase(p->frameMark());
                            const streams::Tally mine = streams::tally(s, p->frameMark(), phase, reads);
                            ASSERT_EQ(mine.wrong, 0u);
                            readCount += mine.reads, taken += mine.taken;
                            if (c.every == 0) {
                                EXPECT_GE(mine.recoveryFrames.size() + 1, s.glitches.size()) << "no frame after a fault";
                                slowestRecovery = std::max(slowestRecovery, streams::percentile(mine.recoveryFrames, 100));
                            }
                        }
                    }
                    SCOPED_TRACE(testing::Message() << streams::faultName(c.fault) << " every " << c.every << " "
                                                    << streams::readsName(reads) << " " << streams::modelName(model)
                                                    << " type " << p->getType());
                    if (c.every == 0) {
                        EXPECT_GT(taken, readCount * 3 / 4);
                        EXPECT_LE(slowestRecovery, 12u);
                    }
                    if (c.fault == LineFault::LoneMark && c.every == 1) {
                        // A lone header pair after every frame carries the mark as the frame does: two
                        // phases, nothing to tell them apart. A lone start byte is one more byte after
                        // every frame, and the frames are found.
                        if (p->frameMark().offsets[1] == 1) {
                            EXPECT_EQ(taken, 0u) << "a frame and a mark, every frame";
                        } else {
                            EXPECT_GT(taken, readCount * 9 / 10) << "a frame and a start byte, every frame";
                        }
                    }
                }
            }
        }
    }
}

// Two shapes of a healthy line that the bytes alone leave open. A channel that holds exactly
// the mark's value puts the mark in every frame twice: the pauses between frames tell where
// frames start, and without pauses nothing is taken. A byte after every frame moves each frame
// a byte on: the search locks at that pitch, with or without pauses.
TEST(FramePhase, TheMarkInEveryFrameAndAByteAfterEveryFrameGiveEveryFrame) {
    using streams::LineFault;
    for (const Protocol* p : sensorTypes()) {
        for (const Reads reads : {Reads::Chunks, Reads::Writes}) {
            SCOPED_TRACE(testing::Message() << "type " << p->getType() << " " << streams::readsName(reads));
            const streams::Stream marked = Generator(*p, Model::MarkInData, 3).generate(400);
            streams::PhaseSearch search(p->frameMark());
            const streams::Tally inData = streams::tally(marked, p->frameMark(), search, reads);
            EXPECT_EQ(inData.wrong, 0u);
            if (reads == Reads::Writes) {
                EXPECT_GT(inData.taken, inData.reads * 9 / 10) << "the mark in data";
            } else {
                EXPECT_EQ(inData.taken, 0u) << "taken at a phase the bytes cannot tell";
            }

            const streams::Stream extra = Generator(*p, Model::Rest, 4).withFault(LineFault::ExtraByte, 1).generate(400);
            streams::PhaseSearch pitched(p->frameMark());
            const streams::Tally t = streams::tally(extra, p->frameMark(), pitched, reads);
            EXPECT_EQ(t.wrong, 0u);
            EXPECT_GT(t.taken, t.reads * 9 / 10) << "a byte after every frame";
            EXPECT_EQ(pitched.phase.pitch(), p->getBuffSize() + 1);
        }
    }
}

TEST(FramePhase, ConstantDataWithTheMarkAtAnotherPhaseIsNeverTakenWithoutPauses) {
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
        ASSERT_FALSE(phase.scan(frame, stream.data() + at, 32).taken) << "chunk at " << at;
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
            if (phase.scan(frame.data(), stream.data() + at, 32).taken) {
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

// The read loop fetches all waiting bytes in one read: however the line splits the stream,
// the search finds the same frames, and every frame it takes is a true one.
TEST(FramePhase, HowTheReadsSplitTheStreamChangesNoFrameFound) {
    std::mt19937 random(11);
    for (const Protocol* p : sensorTypes()) {
        SCOPED_TRACE(p->getType());
        const int size = p->getBuffSize();
        const streams::Stream s = Generator(*p, Model::Stray, 5).generate(600);
        auto run = [&](auto nextSplit) {
            FramePhase phase(p->frameMark());
            std::vector<unsigned char> frame(static_cast<std::size_t>(size));
            std::uint64_t found = 0;
            for (std::size_t at = 0; at < s.bytes.size();) {
                const std::size_t n = std::min(nextSplit(), s.bytes.size() - at);
                const FramePhase::Found f = phase.scan(frame.data(), s.bytes.data() + at, static_cast<int>(n));
                at += n;
                found += static_cast<std::uint64_t>(f.frames);
                if (f.taken) {
                    EXPECT_GE(frameIndex(s, f.end - static_cast<std::size_t>(size)), 0);
                    EXPECT_EQ(frame, bytesOfFrame(s, f.end - static_cast<std::size_t>(size), size));
                }
            }
            return found;
        };
        const std::uint64_t byteByByte = run([] { return std::size_t{1}; });
        EXPECT_GT(byteByByte, 500u);
        for (const int most : {3, 40, 500, 4096}) {
            SCOPED_TRACE(most);
            EXPECT_EQ(run([&] { return static_cast<std::size_t>(std::uniform_int_distribution<int>(1, most)(random)); }), byteByByte);
        }
    }
}
