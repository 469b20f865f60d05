#pragma once

#include "sensor/protocol.h"

// The protocol of a type code that names no sensor (kNullSensorType): no frame, no start
// command, no values.

class CSFProtocol final : public Protocol {
public:
    CSFProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};
