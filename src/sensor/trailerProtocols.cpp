#include "sensor/trailerProtocols.h"

#include "sensor/frameCodec.h"

namespace {

// Single-precision scales of the packed 12-bit sensor; the products are rounded to float
// after each multiplication, as the sensor maker's figures are.
constexpr float kForceScale = 0.009765625f;
constexpr float kTorqueScale = 0.000390625f;
constexpr float kMultiplier = 9.8f;

}  // namespace

// KunWeiProtocol: floats from offset 2, times 9.8 in double precision.
KunWeiProtocol::KunWeiProtocol() : Protocol(sensorTypeDecodedBy(decoders::kunWei)) {}
void KunWeiProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeFloats(v, f, 2, 9.8); }
const Protocol& decoders::kunWei() { return onlyInstance<KunWeiProtocol>(); }

// KunWeiEXProtocol: six packed 12-bit counts in bytes 1 to 9.
KunWeiEXProtocol::KunWeiEXProtocol() : Protocol(sensorTypeDecodedBy(decoders::kunWeiEX)) {}
void KunWeiEXProtocol::analysis(std::vector<double>& v, const unsigned char* f) const {
    int counts[6];
    frame::unpackCounts12(f + 1, counts);
    for (int i = 0; i < 6; ++i) {
        const float scaled = static_cast<float>(counts[i]) * (i < 3 ? kForceScale : kTorqueScale);
        v.push_back(static_cast<double>(scaled * kMultiplier));
    }
}
const Protocol& decoders::kunWeiEX() { return onlyInstance<KunWeiEXProtocol>(); }

// AidinProtocol: floats from offset 2, as sent.
AidinProtocol::AidinProtocol() : Protocol(sensorTypeDecodedBy(decoders::aidin)) {}
void AidinProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeFloats(v, f, 2, 1.0); }
const Protocol& decoders::aidin() { return onlyInstance<AidinProtocol>(); }
