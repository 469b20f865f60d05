#pragma once

#include <cstdint>
#include <vector>

// Byte-level helpers shared by the sensor decoders. Frames may start at any address, so
// every multi-byte field is assembled byte by byte, little-endian.
namespace frame {

inline std::uint16_t u16le(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t u32le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

float f32le(const unsigned char* p);

// Six signed 16-bit counts from offset 2, each divided in double precision and rounded to
// single precision.
void decodeCounts16(std::vector<double>& values, const unsigned char* frame, double forceDivisor,
                    double torqueDivisor);

// Six single-precision floats from `offset`, each widened and multiplied by `scale` (1.0: as sent).
void decodeFloats(std::vector<double>& values, const unsigned char* frame, int offset, double scale);

// The six 12-bit two's-complement counts packed into the nine bytes at `packed`.
void unpackCounts12(const unsigned char* packed, int counts[6]);

}  // namespace frame
