#include "sensor/headerProtocols.h"

#include <termios.h>

#include "sensor/frameCodec.h"

namespace {

constexpr unsigned char kHeader16[2] = {0x20, 0x4E};
constexpr int kFrame16 = 16;

// Modbus RTU "write register 410" of slave 9: 512 (command A) or 2 (command B), CRC low byte first.
constexpr unsigned char kCommandA[11] = {0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x02, 0x00, 0xCD, 0xCA};
constexpr unsigned char kCommandB[11] = {0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x00, 0x02, 0x4D, 0x6B};

void scan16(unsigned char* frame, const unsigned char* chunk, int length) {
    frame::headerScan(frame, chunk, length, kFrame16, kHeader16[0], kHeader16[1]);
}

FrameMark headerMark(int size, unsigned char h0, unsigned char h1) {
    return FrameMark{size, {0, 1}, {h0, h1}};
}

}  // namespace

// XJCProtocol: forces /100, torques /1000, command B.
void XJCProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 100, 1000); }
void XJCProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { scan16(f, c, n); }
FrameMark XJCProtocol::frameMark() const { return headerMark(kFrame16, kHeader16[0], kHeader16[1]); }
void XJCProtocol::getCommands(unsigned char* out, int& count) const { frame::copyCommand(out, count, kCommandB, 11); }
int XJCProtocol::getBaudRate() const { return B115200; }
int XJCProtocol::getParity() const { return 0; }
int XJCProtocol::getType() const { return 1; }

// LinkTouchSTProtocol: forces /10, torques /1000, command A.
void LinkTouchSTProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 10, 1000); }
void LinkTouchSTProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { scan16(f, c, n); }
FrameMark LinkTouchSTProtocol::frameMark() const { return headerMark(kFrame16, kHeader16[0], kHeader16[1]); }
void LinkTouchSTProtocol::getCommands(unsigned char* out, int& count) const { frame::copyCommand(out, count, kCommandA, 11); }
int LinkTouchSTProtocol::getBaudRate() const { return B115200; }
int LinkTouchSTProtocol::getParity() const { return 0; }
int LinkTouchSTProtocol::getType() const { return 2; }

// SRIProtocol: 29-byte frames behind 0xAA 0x55, floats from offset 4 as sent, even parity.
void SRIProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeFloats(v, f, 4, 1.0); }
void SRIProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { frame::headerScan(f, c, n, getBuffSize(), 0xAA, 0x55); }
FrameMark SRIProtocol::frameMark() const { return headerMark(getBuffSize(), 0xAA, 0x55); }
void SRIProtocol::getCommands(unsigned char* out, int& count) const {
    static constexpr unsigned char buffer[1] = {0x00};
    frame::copyCommand(out, count, buffer, 1);
}
int SRIProtocol::getBaudRate() const { return B115200; }
int SRIProtocol::getParity() const { return 2; }
int SRIProtocol::getType() const { return 3; }

// LinkTouchLTProtocol: forces /100, torques /1000, command A.
void LinkTouchLTProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 100, 1000); }
void LinkTouchLTProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { scan16(f, c, n); }
FrameMark LinkTouchLTProtocol::frameMark() const { return headerMark(kFrame16, kHeader16[0], kHeader16[1]); }
void LinkTouchLTProtocol::getCommands(unsigned char* out, int& count) const { frame::copyCommand(out, count, kCommandA, 11); }
int LinkTouchLTProtocol::getBaudRate() const { return B115200; }
int LinkTouchLTProtocol::getParity() const { return 0; }
int LinkTouchLTProtocol::getType() const { return 4; }

// XJCXDProtocol: forces /10, torques /100, command B.
void XJCXDProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 10, 100); }
void XJCXDProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { scan16(f, c, n); }
FrameMark XJCXDProtocol::frameMark() const { return headerMark(kFrame16, kHeader16[0], kHeader16[1]); }
void XJCXDProtocol::getCommands(unsigned char* out, int& count) const { frame::copyCommand(out, count, kCommandB, 11); }
int XJCXDProtocol::getBaudRate() const { return B115200; }
int XJCXDProtocol::getParity() const { return 0; }
int XJCXDProtocol::getType() const { return 7; }

// ROBOTIQFTProtocol: forces /100, torques /1000, command A, at 19200 bit/s.
void ROBOTIQFTProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 100, 1000); }
void ROBOTIQFTProtocol::scanData(unsigned char* f, const unsigned char* c, int n) const { scan16(f, c, n); }
FrameMark ROBOTIQFTProtocol::frameMark() const { return headerMark(kFrame16, kHeader16[0], kHeader16[1]); }
void ROBOTIQFTProtocol::getCommands(unsigned char* out, int& count) const { frame::copyCommand(out, count, kCommandA, 11); }
int ROBOTIQFTProtocol::getBaudRate() const { return B19200; }
int ROBOTIQFTProtocol::getParity() const { return 0; }
int ROBOTIQFTProtocol::getType() const { return 8; }
