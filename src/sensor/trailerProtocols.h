#pragma once

#include "sensor/protocol.h"

// Sensors whose fixed-length frames begin with a start byte and carry a carriage return as
// their second-to-last byte. Their constants are their rows in sensorTypes.h.

class KunWeiProtocol final : public Protocol {
public:
    KunWeiProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};

class KunWeiEXProtocol final : public Protocol {
public:
    KunWeiEXProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};

class AidinProtocol final : public Protocol {
public:
    AidinProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};
