// The sensor protocols of the table of sensor types: catalogue, start commands, frame search and decoding. Frames are
// assembled here from their documented layouts, independently of the decoders.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sensor/csfProtocol.h"
#include "sensor/framePhase.h"
#include "sensor/headerProtocols.h"
#include "sensor/protocol.h"
#include "support/plainScan.h"
#include "sensor/sensorTypes.h"
#include "sensor/trailerProtocols.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fetches a start command into a 16-byte buffer pre-filled with 0xEE, so that a byte changed
// behind the reported count shows up. The checks sit in here, so every test that asks for a
// command also tests its length.
std::vector<unsigned char> commandOf(const Protocol& p) {
    unsigned char buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    int count = 0;
    p.getCommands(buffer, count);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 16);
    for (int i = count; i < 16; ++i) {
        EXPECT_EQ(buffer[i], 0xEE) << "wrote past its command at " << i;
    }
    return {buffer, buffer + count};
}

// Bitwise Modbus CRC: start value 0xFFFF, lowest bit first, with the reflected polynomial 0xA001.
// It is computed here from scratch so that the commands are checked against the algorithm and not
// against their own bytes.
std::uint16_t crc16Modbus(const unsigned char* data, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// Stores a count as little-endian two's complement, whatever the byte order of the host: -5
// becomes 0xFB 0xFF. The value must fit 16 bits, since the cast would wrap it otherwise.
void putI16(Bytes& b, std::size_t at, int value) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    b[at] = static_cast<unsigned char>(u & 0xFF);
    b[at + 1] = static_cast<unsigned char>(u >> 8);
}

// Takes the float's bit pattern and writes it lowest byte first: 1.5f is 0x3FC00000 and is stored
// as 00 00 C0 3F.
void putF32(Bytes& b, std::size_t at, float value) {
    const auto u = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<unsigned char>(u >> (8 * i));
    }
}

// A 16-byte frame 0x20 0x4E with six counts and two trailing bytes.
Bytes frame16(std::array<int, 6> counts, unsigned char tail = 0x77) {
    // The counts fill bytes 2 to 13; the tail value stays in bytes 14 and 15, where a decoder that
    // reads too far would pick it up.
    Bytes f(16, tail);
    f[0] = 0x20;
    f[1] = 0x4E;
    for (int i = 0; i < 6; ++i) {
        putI16(f, 2 + 2 * i, counts[i]);
    }
    return f;
}

// A 29-byte frame: the header 0xAA 0x55, then six floats in bytes 4 to 27. Bytes 2, 3 and 28 keep
// the filler 0x33, so a decoder with a wrong offset gives visibly wrong values.
Bytes frameSRI(std::array<float, 6> values) {
    Bytes f(29, 0x33);
    f[0] = 0xAA;
    f[1] = 0x55;
    for (int i = 0; i < 6; ++i) {
        putF32(f, 4 + 4 * i, values[i]);
    }
    return f;
}

// 28-byte float frame of the two trailer-framed float sensors.
Bytes frameFloat28(unsigned char start, std::array<float, 6> values) {
    // Byte 1 keeps the filler: the floats begin at offset 2 and end at byte 25, directly before
    // the trailer.
    Bytes f(28, 0x11);
    f[0] = start;
    for (int i = 0; i < 6; ++i) {
        putF32(f, 2 + 4 * i, values[i]);
    }
    f[26] = 0x0D;
    f[27] = 0x0A;
    return f;
}

// Twelve bytes: the start byte, nine data bytes and the trailer. The nine bytes are 72 bits, which
// hold six packed counts of 12 bits each.
Bytes framePacked12(std::array<unsigned char, 9> data) {
    Bytes f(12, 0);
    f[0] = 0x48;
    std::copy(data.begin(), data.end(), f.begin() + 1);
    f[10] = 0x0D;
    f[11] = 0x0A;
    return f;
}

// Decodes into a fresh vector. analysis() appends to what it is given, so a reused vector would
// still hold the earlier values in front.
std::vector<double> decode(const Protocol& p, const Bytes& frame) {
    std::vector<double> v;
    p.analysis(v, frame.data());
    return v;
}

// Runs the plain scan on a chunk with a frame buffer pre-filled with a marker byte; returns the
// frame buffer afterwards.
Bytes scan(const Protocol& p, const Bytes& chunk) {
    Bytes frame(static_cast<std::size_t>(p.getBuffSize()), 0xEE);
    plain::scan(p, frame.data(), chunk.data(), static_cast<int>(chunk.size()));
    return frame;
}

// What scan() returns when no frame was found: the marker bytes alone. None of the frame builders
// gives a frame of nothing but 0xEE by default, so a copied frame can't be taken for this.
Bytes untouched(const Protocol& p) { return Bytes(static_cast<std::size_t>(p.getBuffSize()), 0xEE); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The default byte 0x01 is no start, header or trailer byte of the frames built here, so filler
// shifts a frame without adding a candidate.
Bytes filler(std::size_t n, unsigned char byte = 0x01) { return Bytes(n, byte); }

// The range must lie inside b; nothing here checks it. Cutting a frame short this way makes the
// incomplete frames of the scan tests.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) { return {b.begin() + from, b.begin() + from + n}; }

// The sixteen-byte types behind the count header 0x20 0x4E: the 16-bit count sensors, which a
// Modbus RTU write starts.
std::vector<const Protocol*> sixteenByteTypes() {
    // Picked from the table by size and header, so a new row of this kind joins the tests below by
    // itself. The check at the end keeps their loops from passing with nothing to loop over.
    std::vector<const Protocol*> types;
    for (const SensorType& type : kSensorTypes) {
        if (type.frameSize == 16 && type.framing.kind == Framing::header && type.framing.first == kCountHeader.first &&
            type.framing.second == kCountHeader.second) {
            types.push_back(protocolForType(type.code));
        }
    }
    EXPECT_FALSE(types.empty());
    return types;
}

}  // namespace

// The rows themselves are the table (sensorTypes.h); what is checked here is that every code
// reaches its row and every other code the null protocol, and that every row is one the engine
// can run.
TEST(Catalogue, EveryTypeCodeGivesItsRowAndEveryOtherCodeTheNullProtocol) {
    for (const SensorType& type : kSensorTypes) {
        SCOPED_TRACE(type.name);
        const Protocol* p = protocolForType(type.code);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(&p->sensorType(), &type);
        EXPECT_EQ(p->getType(), type.code);
        // The class behind the row's decoder takes its constants from the same row.
        EXPECT_EQ(&type.decoder().sensorType(), &type);
        // Configuring again hands out the same object: nothing accumulates.
        EXPECT_EQ(protocolForType(type.code), p);
    }
    // The number of rows is taken as the first free code, which holds as long as the codes run
    // from 0 without gaps. The other codes cover a large one, negative ones and both ends of the
    // int range.
    const int firstUnlisted = static_cast<int>(std::size(kSensorTypes));
    for (int code : {firstUnlisted, 100, -1, -3, -7, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE("type code " + std::to_string(code));
        const Protocol* p = protocolForType(code);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(dynamic_cast<const CSFProtocol*>(p), nullptr);
        // All unlisted codes share one null object, here compared through 42 as one more such
        // code.
        EXPECT_EQ(p, protocolForType(42));
        EXPECT_EQ(p->getType(), -1);
        EXPECT_EQ(p->getBaudRate(), static_cast<int>(B0));
        EXPECT_EQ(p->getParity(), 0);
        EXPECT_EQ(p->getBuffSize(), 0);
        EXPECT_EQ(p->frameMark().size, 0);
        EXPECT_TRUE(commandOf(*p).empty());
    }
}

TEST(Catalogue, EveryRowIsOneTheEngineCanRun) {
    // Starting with the null type's name makes the duplicate check cover it too: no row may carry
    // that name.
    std::vector<std::string> names{kNullSensorType.name};
    for (const SensorType& type : kSensorTypes) {
        SCOPED_TRACE(type.name);
        const Protocol& p = *protocolForType(type.code);
        // The phase-locked search takes frames of 2 to kMaxFrame bytes and nothing else.
        EXPECT_GE(type.frameSize, 2);
        EXPECT_LE(type.frameSize, FramePhase::kMaxFrame);
        EXPECT_NE(type.framing.kind, Framing::none);
        // Its six values lie inside the frame, clear of the mark's bytes.
        EXPECT_NE(type.values.kind, ValueLayout::none);
        // A trailer type has one start byte in front of its values, any other row two header
        // bytes. At the far end, two bytes are kept clear where a trailer stands: for a 28-byte
        // frame with six floats from offset 2, the values end at 2 + 24 = 26, exactly where the
        // trailer begins.
        EXPECT_GE(type.values.offset, type.framing.kind == Framing::trailer ? 1 : 2);
        EXPECT_LE(type.values.offset + type.values.bytes(), type.frameSize - (type.framing.hasTrailer() ? 2 : 0));
        const FrameMark mark = p.frameMark();
        EXPECT_EQ(mark.size, type.frameSize);
        EXPECT_LT(mark.span(), type.frameSize);
        EXPECT_NE(type.lineRate, static_cast<int>(B0));
        EXPECT_TRUE(type.parity == 0 || type.parity == 1 || type.parity == 2);
        EXPECT_FALSE(commandOf(p).empty());  // commandOf checks the 16-byte limit
        EXPECT_EQ(std::count(names.begin(), names.end(), type.name), 0) << "two types of one name";
        names.emplace_back(type.name);
    }
}

TEST(StartCommands, ExactBytes) {
    // The two commands differ in the data bytes, 02 00 against 00 02, and therefore in the CRC
    // behind them. Both are written out in full so that a change to any byte is noticed.
    const Bytes commandA = {0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x02, 0x00, 0xCD, 0xCA};
    const Bytes commandB = {0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x00, 0x02, 0x4D, 0x6B};
    EXPECT_EQ(commandOf(KunWeiProtocol()), (Bytes{0x48, 0xAA, 0x0D, 0x0A}));
    EXPECT_EQ(commandOf(KunWeiEXProtocol()), (Bytes{0x48, 0xAA, 0x0D, 0x0A}));
    EXPECT_EQ(commandOf(AidinProtocol()), (Bytes{0x49, 0xAA, 0x0D, 0x0A}));
    EXPECT_EQ(commandOf(SRIProtocol()), (Bytes{0x00}));
    EXPECT_EQ(commandOf(LinkTouchSTProtocol()), commandA);
    EXPECT_EQ(commandOf(LinkTouchLTProtocol()), commandA);
    EXPECT_EQ(commandOf(ROBOTIQFTProtocol()), commandA);
    EXPECT_EQ(commandOf(XJCProtocol()), commandB);
    EXPECT_EQ(commandOf(XJCXDProtocol()), commandB);
}

TEST(StartCommands, ModbusRequestsCarryTheirOwnCrc) {
    for (const Protocol* p : sixteenByteTypes()) {
        SCOPED_TRACE(p->name());
        const Bytes cmd = commandOf(*p);
        ASSERT_EQ(cmd.size(), 11u);
        // The CRC covers the nine bytes before it and goes out low byte first: the ending 0xCD
        // 0xCA of a command stands for the value 0xCACD.
        const std::uint16_t crc = crc16Modbus(cmd.data(), 9);
        EXPECT_EQ(cmd[9], crc & 0xFF);
        EXPECT_EQ(cmd[10], crc >> 8);
        // Write Multiple Registers: slave 9, register 410, one register, two data bytes.
        EXPECT_EQ(slice(cmd, 0, 7), (Bytes{0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02}));
    }
}

TEST(StartCommands, NullProtocolWritesNothing) {
    unsigned char buffer[16];
    std::memset(buffer, 0x5A, sizeof buffer);
    // Starts at a value that is not zero, so the test passes only if getCommands() itself sets the
    // count to 0.
    int count = 99;
    CSFProtocol().getCommands(buffer, count);
    EXPECT_EQ(count, 0);
    for (unsigned char b : buffer) {
        EXPECT_EQ(b, 0x5A);
    }
}

TEST(HeaderScan, TakesTheLatestCompleteFrame) {
    const LinkTouchSTProtocol p;
    const Bytes a = frame16({1, 2, 3, 4, 5, 6});
    const Bytes b = frame16({7, 8, 9, 10, 11, 12});
    // A count of 20000 is stored as 0x20 0x4E: a header pair inside the data.
    const Bytes withPair = frame16({20000, 0, 0, 0, 0, 0});
    struct Case {
        const char* what;
        Bytes chunk;
        Bytes expected;
    };
    // For a 16-byte frame in a 32-byte chunk the last start that leaves room is 32 - 16 = 16. A
    // header at 17 or 21 is therefore passed over, and the highest start from 0 to 16 wins. The
    // search looks at the header pair alone: with a frame at 5 whose first count is 20000, the
    // pair at 5 + 2 = 7 lies higher, so the sixteen bytes from 7 are expected and not the true
    // frame.
    const Case cases[] = {
        {"two whole frames: the second", concat({a, b}), b},
        {"frames at 5 and 21: the one at 21 is incomplete", concat({filler(5), a, slice(b, 0, 11)}), a},
        {"header pair inside the data wins when highest", concat({filler(5), withPair, slice(b, 0, 11)}),
         slice(concat({filler(5), withPair, slice(b, 0, 11)}), 7, 16)},
        {"no header at 0..16", filler(32), untouched(p)},
        {"header only after the last complete position", concat({filler(17), slice(a, 0, 15)}), untouched(p)},
        {"short chunk of 15", slice(a, 0, 15), untouched(p)},
        {"exactly one frame", a, a},
        {"empty chunk", Bytes{}, untouched(p)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scan(p, c.chunk), c.expected);
    }
}

TEST(HeaderScan, SRIFrameEndingAtTheChunkEnd) {
    const SRIProtocol p;
    const Bytes first = frameSRI({1, 2, 3, 4, 5, 6});
    const Bytes second = frameSRI({-1, -2, -3, -4, -5, -6});
    // Two frames make 58 bytes, so 58 - 29 = 29 is the last possible start, and the second frame
    // begins exactly there. In the next chunk, also 58 bytes, the second header stands at 3 + 29 =
    // 32, too late for a whole frame, so the first is taken.
    EXPECT_EQ(scan(p, concat({first, second})), second);
    EXPECT_EQ(scan(p, concat({filler(3), first, slice(second, 0, 26)})), first);
    EXPECT_EQ(scan(p, slice(first, 0, 28)), untouched(p));
}

TEST(HeaderScan, EverySixteenByteClassUsesTheSameHeader) {
    const Bytes f = frame16({100, -100, 200, -200, 300, -300});
    const Bytes chunk = concat({filler(9), f, filler(7)});
    for (const Protocol* p : sixteenByteTypes()) {
        SCOPED_TRACE(p->name());
        // The 29-byte chunk is long enough to hold a sixteen-byte frame, so it is the foreign
        // header and not the length that leaves the buffer untouched.
        EXPECT_EQ(scan(*p, chunk), f);
        // Other headers are not frames of theirs.
        EXPECT_EQ(scan(*p, frameSRI({})), untouched(*p));
    }
}

TEST(TrailerScan, TakesTheLatestCompleteFrame) {
    const KunWeiProtocol p;
    const Bytes a = frameFloat28(0x48, {1, 2, 3, 4, 5, 6});
    const Bytes b = frameFloat28(0x48, {6, 5, 4, 3, 2, 1});
    struct Case {
        const char* what;
        Bytes chunk;
        Bytes expected;
    };
    // The second chunk is 1 + 28 + 27 = 56 bytes long and ends with the 0x0D of the cut frame; its
    // 0x0A is missing, so the search falls back to the frame at 1. The last case has sound
    // trailers and lengths, which shows that the start byte must match as well.
    const Case cases[] = {
        {"frames at 0 and 28: the one at 28", concat({a, b}), b},
        {"frames at 1 and 29: the CR in the last byte is not a trailer",
         concat({filler(1), a, slice(b, 0, 27)}), a},
        {"27 bytes", slice(a, 0, 27), untouched(p)},
        {"no start byte", filler(56), untouched(p)},
        {"Aidin start byte is not KunWei's", concat({frameFloat28(0x49, {1}), frameFloat28(0x49, {2})}), untouched(p)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scan(p, c.chunk), c.expected);
    }
    // The reverse check: frames that start with 0x48 mean nothing to the sensor whose start byte
    // is 0x49, although size and trailer are the same.
    const AidinProtocol aidin;
    EXPECT_EQ(scan(aidin, concat({a, b})), untouched(aidin));
    const Bytes c = frameFloat28(0x49, {7, 7, 7, 7, 7, 7});
    EXPECT_EQ(scan(aidin, concat({filler(20), c, filler(8)})), c);
}

TEST(TrailerScan, PackedFramesOfTwelveBytes) {
    const KunWeiEXProtocol p;
    const Bytes a = framePacked12({0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01});
    const Bytes b = framePacked12({0x7F, 0xF8, 0x00, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(scan(p, concat({a, b})), b);
    // Here the chunk has 5 + 12 + 7 = 24 bytes: the second frame starts at 17 and would need 29,
    // so the complete one at 5 is expected.
    EXPECT_EQ(scan(p, concat({filler(5), a, slice(b, 0, 7)})), a);
    EXPECT_EQ(scan(p, slice(a, 0, 11)), untouched(p));
}

TEST(NullProtocol, DoesNothing) {
    // The null protocol has a frame size of 0, so even a chunk with a start byte in it must leave
    // the frame buffer alone. Its analysis() neither appends to the vector nor clears it, which is
    // why the two values put in before are still expected.
    const CSFProtocol p;
    unsigned char frame[4] = {1, 2, 3, 4};
    const unsigned char chunk[3] = {0x48, 0x0D, 0x00};
    plain::scan(p, frame, chunk, 3);
    plain::scan(p, frame, chunk, 0);
    EXPECT_EQ(frame[0], 1);
    std::vector<double> values{1.5, 2.5};
    p.analysis(values, frame);
    EXPECT_EQ(values, (std::vector<double>{1.5, 2.5}));
}

// Expected figures compared bit for bit: EXPECT_EQ on doubles is exact.
TEST(Decoding, SixteenBitCountsRoundedToSinglePrecision) {
    struct Case {
        int code;
        std::array<int, 6> counts;
        std::array<double, 6> expected;
    };
    // The expected figures are the quotients narrowed to float and widened again, so they are not
    // the plain decimals: -32768 / 100 gives -327.67999267578125 and not -327.68. The counts
    // include both ends of the 16-bit range, where a wrong sign or a too narrow intermediate would
    // show.
    const Case cases[] = {
        // LinkTouchLT: forces /100, torques /1000.
        {4, {-32768, 1, 0, 32767, 1, -250},
         {-327.67999267578125, 0.0099999997764825821, 0, 32.766998291015625, 0.0010000000474974513, -0.25}},
        // LinkTouchST: forces /10.
        {2, {32767, 1, -1, 0, 0, 0}, {3276.699951171875, 0.10000000149011612, -0.10000000149011612, 0, 0, 0}},
        // XJCXD: forces /10, torques /100.
        {7, {0, 0, 32767, -32768, 0, 0}, {0, 0, 3276.699951171875, -327.67999267578125, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const auto values = decode(*protocolForType(c.code), frame16(c.counts));
        ASSERT_EQ(values.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(values[i], c.expected[i]) << "channel " << i;
        }
    }
}

TEST(Decoding, SixteenBitClassesAgreeWhereTheirDivisorsDo) {
    const std::array<int, 6> counts = {12345, -12345, 777, -777, 32767, -32768};
    const Bytes f = frame16(counts);
    const auto lt = decode(LinkTouchLTProtocol(), f);
    EXPECT_EQ(decode(XJCProtocol(), f), lt);
    EXPECT_EQ(decode(ROBOTIQFTProtocol(), f), lt);
    const auto st = decode(LinkTouchSTProtocol(), f);
    const auto xd = decode(XJCXDProtocol(), f);
    // The division is done in double and the quotient is then narrowed once. Dividing in another
    // precision could round differently and break the exact comparisons below.
    auto rounded = [](double q) { return static_cast<double>(static_cast<float>(q)); };
    // Channels 0 to 2 are the forces and 3 to 5 the torques, each group with its own divisor. For
    // the count 12345 on channel 0, one class gives about 123.45 and the other two about 1234.5.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lt[i], rounded(counts[i] / 100.0));
        EXPECT_EQ(st[i], rounded(counts[i] / 10.0));
        EXPECT_EQ(xd[i], st[i]);
    }
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(st[i], lt[i]);
        EXPECT_EQ(lt[i], rounded(counts[i] / 1000.0));
        EXPECT_EQ(xd[i], rounded(counts[i] / 100.0));
    }
}

TEST(Decoding, FloatFrames) {
    const std::array<float, 6> floats = {1.5f, -2.25f, 0.1f, 1e-3f, -123456.75f, 0.0f};
    const auto aidin = decode(AidinProtocol(), frameFloat28(0x49, floats));
    const auto kunwei = decode(KunWeiProtocol(), frameFloat28(0x48, floats));
    const auto sri = decode(SRIProtocol(), frameSRI(floats));
    ASSERT_EQ(aidin.size(), 6u);
    ASSERT_EQ(kunwei.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(aidin[i], static_cast<double>(floats[i]));
        EXPECT_EQ(sri[i], static_cast<double>(floats[i]));
        // This sensor's values are scaled by 9.8 in double precision, after the float has been
        // widened: 1.5 gives 14.700000000000001, the figure checked below. A product in single
        // precision would end in other digits. The other two float sensors pass their values
        // through unscaled.
        EXPECT_EQ(kunwei[i], static_cast<double>(floats[i]) * 9.8);
    }
    EXPECT_EQ(kunwei[0], 14.700000000000001);
}

TEST(Decoding, PackedTwelveBitCounts) {
    struct Case {
        std::array<unsigned char, 9> data;
        std::array<double, 6> expected;
    };
    // The result for a count of 1 as a force and as a torque: the count times 0.009765625 or
    // 0.000390625, then times 9.8, in single precision.
    const double f1 = 0.095703125, t1 = 0.003828125074505806;
    // Each three bytes hold two counts, high bits first. 7F F8 00 splits into 0x7FF = 2047 and
    // 0x800 = -2048, the two ends of the 12-bit range, and gives 195.904296875 and -196. All bits
    // set is -1 on every channel. In the last row 06 40 00 gives 0x064 = 100 and 0, while 00 00 64
    // gives 0 and 100, so a swapped half-byte would be seen.
    const Case cases[] = {
        {{0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01}, {f1, f1, f1, t1, t1, t1}},
        {{0x7F, 0xF8, 0x00, 0, 0, 0, 0, 0, 0}, {195.904296875, -196.0, 0, 0, 0, 0}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {-f1, -f1, -f1, -t1, -t1, -t1}},
        // Torque counts -2048 and 2047; then 100 as a force and as a torque.
        {{0, 0, 0, 0x00, 0x08, 0x00, 0x7F, 0xF0, 0}, {0, 0, 0, -7.840000152587891, 7.836172103881836, 0}},
        {{0x06, 0x40, 0x00, 0, 0, 0x64, 0, 0, 0}, {9.5703125, 0, 0, 0.3828125, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto values = decode(KunWeiEXProtocol(), framePacked12(c.data));
        ASSERT_EQ(values.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(values[i], c.expected[i]) << "channel " << i;
        }
    }
}

// The unpacking written the long way round, as a text of 72 binary digits.
TEST(Decoding, PackedCountsMatchTheDigitTextReading) {
    // A fixed seed and a simple generator give the same 2000 frames on every run, so a failure can
    // be repeated from its round number. The unsigned arithmetic may wrap by design.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::array<unsigned char, 9> data;
        for (auto& d : data) {
            seed = seed * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very
            // few steps.
            d = static_cast<unsigned char>(seed >> 16);
        }
        std::string bits;
        for (unsigned char d : data) {
            for (int b = 7; b >= 0; --b) {
                bits += ((d >> b) & 1) ? '1' : '0';
            }
        }
        const auto values = decode(KunWeiEXProtocol(), framePacked12(data));
        for (int i = 0; i < 6; ++i) {
            const std::string group = bits.substr(12 * i, 12);
            const long u = std::stol(group, nullptr, 2);
            // A leading 1 marks a negative count, and 2^12 is taken off: 111111111111 reads as
            // 4095 and becomes -1, 100000000000 reads as 2048 and becomes -2048.
            const int count = group[0] == '1' ? static_cast<int>(u - 4096) : static_cast<int>(u);
            const float scale = i < 3 ? 0.009765625f : 0.000390625f;
            // The order of the two products and their single precision are part of the expected
            // result: scaling first and multiplying by 9.8f second fixes the rounding that the
            // exact comparison relies on.
            const float product = (static_cast<float>(count) * scale) * 9.8f;
            ASSERT_EQ(values[i], static_cast<double>(product)) << "round " << round << " channel " << i;
        }
    }
}

TEST(Decoding, ZeroFramesAndAppending) {
    for (const SensorType& type : kSensorTypes) {
        SCOPED_TRACE(type.name);
        const Protocol& p = *protocolForType(type.code);
        // All zeros means that header and trailer are missing too: analysis() decodes what it is
        // handed and leaves finding a valid frame to the search.
        Bytes zeros(static_cast<std::size_t>(p.getBuffSize()), 0);
        EXPECT_EQ(decode(p, zeros), std::vector<double>(6, 0.0));
        // A value already in the vector must stay in front, with the six new ones behind it: 1 + 6
        // = 7. A caller that wants one frame alone has to start with an empty vector.
        std::vector<double> values{42.0};
        p.analysis(values, zeros.data());
        ASSERT_EQ(values.size(), 7u);
        EXPECT_EQ(values[0], 42.0);
    }
}

TEST(Decoding, ReadsFramesAtOddAddresses) {
    const Bytes f = frame16({-5, 4, -3, 2, -1, 0});
    // One byte more than the frame, so that the copy can start at offset 1. Its 16-bit counts then
    // lie at odd addresses, and the decoder must give the same values as for the aligned copy,
    // without assuming that a count can be read in place.
    Bytes shifted(f.size() + 1);
    std::copy(f.begin(), f.end(), shifted.begin() + 1);
    EXPECT_EQ(decode(XJCProtocol(), f), [&] {
        std::vector<double> v;
        XJCProtocol().analysis(v, shifted.data() + 1);
        return v;
    }());
}
