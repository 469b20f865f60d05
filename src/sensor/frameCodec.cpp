#include "sensor/frameCodec.h"

#include <bit>

namespace frame {

float f32le(const unsigned char* p) {
    return std::bit_cast<float>(u32le(p));
}

void decodeCounts16(std::vector<double>& values, const unsigned char* frame, double forceDivisor,
                    double torqueDivisor) {
    for (int i = 0; i < 6; ++i) {
        const auto raw = static_cast<std::int16_t>(u16le(frame + 2 + 2 * i));
        const double q = static_cast<double>(raw) / (i < 3 ? forceDivisor : torqueDivisor);
        values.push_back(static_cast<double>(static_cast<float>(q)));
    }
}

void decodeFloats(std::vector<double>& values, const unsigned char* frame, int offset, double scale) {
    for (int i = 0; i < 6; ++i) {
        values.push_back(static_cast<double>(f32le(frame + offset + 4 * i)) * scale);
    }
}

void unpackCounts12(const unsigned char* d, int counts[6]) {
    // Two counts share three bytes: high count = b0 and the top nibble of b1, low count =
    // the bottom nibble of b1 and b2.
    for (int pair = 0; pair < 3; ++pair) {
        const unsigned char* b = d + 3 * pair;
        const int first = (b[0] << 4) | (b[1] >> 4);
        const int second = ((b[1] & 0x0F) << 8) | b[2];
        counts[2 * pair] = (first & 0x800) ? first - 4096 : first;
        counts[2 * pair + 1] = (second & 0x800) ? second - 4096 : second;
    }
}

}  // namespace frame
