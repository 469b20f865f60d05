/*
 * Decoding leaves the caller's values untouched and never reads the frame pointer.
 */
#include "sensor/csfProtocol.h"

CSFProtocol::CSFProtocol() : Protocol(kNullSensorType) {}
void CSFProtocol::analysis(std::vector<double>&, const unsigned char*) const {}
const Protocol& decoders::none() { return onlyInstance<CSFProtocol>(); }
