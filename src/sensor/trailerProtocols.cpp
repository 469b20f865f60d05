#include "sensor/trailerProtocols.h"

#include <termios.h>

#include "sensor/frameCodec.h"

namespace {

constexpr unsigned char kKunWeiStart = 0x48;
constexpr unsigned char kAidinStart = 0x49;

// Single-precision scales of the packed 12-bit sensor; the products are rounded to float
// after each multiplication, as the sensor maker's figures are.
constexpr float kForceScale = 0.009765625f;
constexpr float kTorqueScale = 0.000390625f;
constexpr float kMultiplier = 9.8f;

// Start byte at the frame's first byte, carriage return at its second-to-last.
FrameMark trailerMark(int size, unsigned char startByte) {
    return FrameMark{size, {0, size - 2}, {startByte, 0x0D}};
}

}  // namespace

// KunWeiProtocol: floats from offset 2, times 9.8 in double precision.
void KunWeiProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeFloats(v, f, 2, 9.8); }
void KunWeiProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { frame::trailerScan(f, c, n, getBuffSize(), kKunWeiStart); }
FrameMark KunWeiProtocol::frameMark() const { return trailerMark(getBuffSize(), kKunWeiStart); }
void KunWeiProtocol::getCommands(unsigned char* out, int& count) const {
    static constexpr unsigned char buffer[4] = {0x48, 0xAA, 0x0D, 0x0A};
    frame::copyCommand(out, count, buffer, 4);
}
int KunWeiProtocol::getBaudRate() const { return B460800; }
int KunWeiProtocol::getParity() const { return 0; }
int KunWeiProtocol::getType() const { return 0; }

// KunWeiEXProtocol: six packed 12-bit counts in bytes 1 to 9.
void KunWeiEXProtocol::analysis(std::vector<double>& v, const unsigned char* f) const {
    int counts[6];
    frame::unpackCounts12(f + 1, counts);
    for (int i = 0; i < 6; ++i) {
        const float scaled = static_cast<float>(counts[i]) * (i < 3 ? kForceScale : kTorqueScale);
        v.push_back(static_cast<double>(scaled * kMultiplier));
    }
}
void KunWeiEXProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { frame::trailerScan(f, c, n, getBuffSize(), kKunWeiStart); }
FrameMark KunWeiEXProtocol::frameMark() const { return trailerMark(getBuffSize(), kKunWeiStart); }
void KunWeiEXProtocol::getCommands(unsigned char* out, int& count) const {
    static constexpr unsigned char buffer[4] = {0x48, 0xAA, 0x0D, 0x0A};
    frame::copyCommand(out, count, buffer, 4);
}
int KunWeiEXProtocol::getBaudRate() const { return B115200; }
int KunWeiEXProtocol::getParity() const { return 0; }
int KunWeiEXProtocol::getType() const { return 5; }

// AidinProtocol: floats from offset 2, as sent.
void AidinProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeFloats(v, f, 2, 1.0); }
void AidinProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { frame::trailerScan(f, c, n, getBuffSize(), kAidinStart); }
FrameMark AidinProtocol::frameMark() const { return trailerMark(getBuffSize(), kAidinStart); }
void AidinProtocol::getCommands(unsigned char* out, int& count) const {
    static constexpr unsigned char buffer[4] = {0x49, 0xAA, 0x0D, 0x0A};
    frame::copyCommand(out, count, buffer, 4);
}
int AidinProtocol::getBaudRate() const { return B460800; }
int AidinProtocol::getParity() const { return 0; }
int AidinProtocol::getType() const { return 6; }
