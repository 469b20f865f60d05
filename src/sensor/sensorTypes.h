#pragma once

#include <termios.h>

#include <cstddef>

// The sensor types the daemon knows, one row each: everything about a type but how its
// frames decode, which is each type's own code (its decoder, named in the row). The
// protocol objects, protocolForType, the service's catalogue and diagnostics, and the tests,
// fuzz target and benchmarks all read this table; the substitute in tools/ keeps its own copy
// on purpose.

class Protocol;

// How a frame is known in the byte stream: a two-byte header at its start, a start byte with a
// carriage return as its second-to-last byte, or both a two-byte header and that carriage
// return. The null type has none.
struct Framing {
    enum Kind { none, header, trailer, headerAndTrailer };
    Kind kind = none;
    unsigned char first = 0;   // the header's first byte, or the start byte
    unsigned char second = 0;  // the header's second byte, or the carriage return

    static constexpr Framing headerPair(unsigned char h0, unsigned char h1) { return {header, h0, h1}; }
    static constexpr Framing startByte(unsigned char start) { return {trailer, start, 0x0D}; }
    static constexpr Framing headerPairAndTrailer(unsigned char h0, unsigned char h1) {
        return {headerAndTrailer, h0, h1};
    }
    bool hasTrailer() const { return kind == trailer || kind == headerAndTrailer; }
};

// Where a frame's six values lie and how they are written: six little-endian 16-bit counts,
// six little-endian single-precision floats, or six 12-bit counts packed into nine bytes (most
// significant first). What builds frames of a type (the tests, the benchmarks) reads it here.
struct ValueLayout {
    enum Kind { none, counts16, floats32, packed12 };
    Kind kind = none;
    int offset = 0;  // of the first value's first byte

    static constexpr ValueLayout counts(int offset) { return {counts16, offset}; }
    static constexpr ValueLayout floats(int offset) { return {floats32, offset}; }
    static constexpr ValueLayout packed(int offset) { return {packed12, offset}; }
    // The bytes the six values take.
    constexpr int bytes() const { return kind == counts16 ? 12 : kind == floats32 ? 24 : kind == packed12 ? 9 : 0; }
};

// What is written to the line once it is set up, at most 16 bytes; nothing when empty.
struct StartCommand {
    const unsigned char* bytes = nullptr;
    int length = 0;
};

template <std::size_t N>
constexpr StartCommand startCommand(const unsigned char (&bytes)[N]) {
    static_assert(N <= 16, "a start command has at most 16 bytes");
    return {bytes, static_cast<int>(N)};
}

namespace parity {
constexpr int none = 0;
constexpr int odd = 1;
constexpr int even = 2;
}  // namespace parity

struct SensorType {
    int code;             // set_config's type code; -1 for the null type
    const char* name;     // as the diagnostics and the catalogue name the protocol
    int lineRate;         // terminal speed code (B115200 and the like), B0 for none
    int parity;           // parity::none, odd or even
    int frameSize;        // bytes; 0 for the null type
    Framing framing;
    ValueLayout values;
    StartCommand command;
    const Protocol& (*decoder)();  // the one object that decodes the type's frames
};

// The decoders, each defined beside its decoding code (trailerProtocols.cpp,
// headerProtocols.cpp, csfProtocol.cpp).
namespace decoders {
const Protocol& kunWei();
const Protocol& xjc();
const Protocol& linkTouchST();
const Protocol& sri();
const Protocol& linkTouchLT();
const Protocol& kunWeiEX();
const Protocol& aidin();
const Protocol& xjcXD();
const Protocol& robotiqFT();
const Protocol& none();
}  // namespace decoders

namespace startCommands {
// Modbus RTU "write register 410" of slave 9: 512 (A) or 2 (B), CRC low byte first.
inline constexpr unsigned char modbusA[] = {0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x02, 0x00, 0xCD, 0xCA};
inline constexpr unsigned char modbusB[] = {0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x00, 0x02, 0x4D, 0x6B};
inline constexpr unsigned char kunWei[] = {0x48, 0xAA, 0x0D, 0x0A};
inline constexpr unsigned char aidin[] = {0x49, 0xAA, 0x0D, 0x0A};
inline constexpr unsigned char sri[] = {0x00};
}  // namespace startCommands

// Five 16-bit count sensors share the header 0x20 0x4E; three float or packed sensors are
// known by a start byte and a trailer.
inline constexpr Framing kCountHeader = Framing::headerPair(0x20, 0x4E);

// Row i has type code i.
inline constexpr SensorType kSensorTypes[] = {
    // code, name, line rate, parity, frame bytes, framing, values, start command, decoder
    {0, "KunWeiProtocol", B460800, parity::none, 28, Framing::startByte(0x48), ValueLayout::floats(2), startCommand(startCommands::kunWei), decoders::kunWei},
    {1, "XJCProtocol", B115200, parity::none, 16, kCountHeader, ValueLayout::counts(2), startCommand(startCommands::modbusB), decoders::xjc},
    {2, "LinkTouchSTProtocol", B115200, parity::none, 16, kCountHeader, ValueLayout::counts(2), startCommand(startCommands::modbusA), decoders::linkTouchST},
    {3, "SRIProtocol", B115200, parity::even, 29, Framing::headerPair(0xAA, 0x55), ValueLayout::floats(4), startCommand(startCommands::sri), decoders::sri},
    {4, "LinkTouchLTProtocol", B115200, parity::none, 16, kCountHeader, ValueLayout::counts(2), startCommand(startCommands::modbusA), decoders::linkTouchLT},
    {5, "KunWeiEXProtocol", B115200, parity::none, 12, Framing::startByte(0x48), ValueLayout::packed(1), startCommand(startCommands::kunWei), decoders::kunWeiEX},
    {6, "AidinProtocol", B460800, parity::none, 28, Framing::startByte(0x49), ValueLayout::floats(2), startCommand(startCommands::aidin), decoders::aidin},
    {7, "XJCXDProtocol", B115200, parity::none, 16, kCountHeader, ValueLayout::counts(2), startCommand(startCommands::modbusB), decoders::xjcXD},
    {8, "ROBOTIQFTProtocol", B19200, parity::none, 16, kCountHeader, ValueLayout::counts(2), startCommand(startCommands::modbusA), decoders::robotiqFT},
};

// What every code the table does not list selects: no frame, no start command, no values.
inline constexpr SensorType kNullSensorType = {-1, "CSFProtocol", B0, parity::none, 0, {}, {}, {}, decoders::none};

constexpr bool codesAreRowNumbers() {
    int row = 0;
    for (const SensorType& type : kSensorTypes) {
        if (type.code != row++) {
            return false;
        }
    }
    return true;
}
static_assert(codesAreRowNumbers(), "protocolForType indexes the table by type code");

// The row of a type code; the null type's for any code the table does not list.
constexpr const SensorType& sensorType(int code) {
    constexpr int count = static_cast<int>(sizeof kSensorTypes / sizeof kSensorTypes[0]);
    return code >= 0 && code < count ? kSensorTypes[code] : kNullSensorType;
}

// The row whose decoder is `decoder`: how a protocol class finds its constants.
constexpr const SensorType& sensorTypeDecodedBy(const Protocol& (*decoder)()) {
    for (const SensorType& type : kSensorTypes) {
        if (type.decoder == decoder) {
            return type;
        }
    }
    return kNullSensorType;
}
