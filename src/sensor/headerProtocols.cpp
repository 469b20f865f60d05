/*
 * Decodes frames into force and torque values for six sensor types, each with its own divisors or
 * float offset. A constructor finds its row in the sensor table by the accessor function that
 * serves as the row's decoder, and that accessor creates the one shared instance on its first
 * call.
 */
#include "sensor/headerProtocols.h"

#include "sensor/frameCodec.h"

// XJCProtocol: forces /100, torques /1000.
XJCProtocol::XJCProtocol() : Protocol(sensorTypeDecodedBy(decoders::xjc)) {}
// A raw count of 1234 becomes a force of 12.34 and a torque of 1.234.
void XJCProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 100, 1000); }
// The constructor runs inside the first call of this function, so it may only name the function:
// calling it there would re-enter the static instance's unfinished initialisation.
const Protocol& decoders::xjc() { return onlyInstance<XJCProtocol>(); }

// LinkTouchSTProtocol: forces /10, torques /1000.
LinkTouchSTProtocol::LinkTouchSTProtocol() : Protocol(sensorTypeDecodedBy(decoders::linkTouchST)) {}
void LinkTouchSTProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 10, 1000); }
const Protocol& decoders::linkTouchST() { return onlyInstance<LinkTouchSTProtocol>(); }

// SRIProtocol: floats from offset 4 as sent.
SRIProtocol::SRIProtocol() : Protocol(sensorTypeDecodedBy(decoders::sri)) {}
// Six four-byte floats take up bytes 4 to 27, so the frame must hold at least 28 bytes.
void SRIProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeFloats(v, f, 4, 1.0); }
const Protocol& decoders::sri() { return onlyInstance<SRIProtocol>(); }

// LinkTouchLTProtocol: forces /100, torques /1000.
LinkTouchLTProtocol::LinkTouchLTProtocol() : Protocol(sensorTypeDecodedBy(decoders::linkTouchLT)) {}
void LinkTouchLTProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 100, 1000); }
const Protocol& decoders::linkTouchLT() { return onlyInstance<LinkTouchLTProtocol>(); }

// XJCXDProtocol: forces /10, torques /100.
XJCXDProtocol::XJCXDProtocol() : Protocol(sensorTypeDecodedBy(decoders::xjcXD)) {}
// A count of 1234 becomes a force of 123.4 and a torque of 12.34.
void XJCXDProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 10, 100); }
const Protocol& decoders::xjcXD() { return onlyInstance<XJCXDProtocol>(); }

// ROBOTIQFTProtocol: forces /100, torques /1000.
ROBOTIQFTProtocol::ROBOTIQFTProtocol() : Protocol(sensorTypeDecodedBy(decoders::robotiqFT)) {}
void ROBOTIQFTProtocol::analysis(std::vector<double>& v, const unsigned char* f) const { frame::decodeCounts16(v, f, 100, 1000); }
const Protocol& decoders::robotiqFT() { return onlyInstance<ROBOTIQFTProtocol>(); }
