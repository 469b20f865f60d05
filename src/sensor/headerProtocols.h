#pragma once

#include "sensor/protocol.h"

// Sensors whose fixed-length frames begin with a two-byte header: five send six signed
// 16-bit counts behind 0x20 0x4E and are started by a Modbus RTU write, one sends six floats
// behind 0xAA 0x55. Their constants are their rows in sensorTypes.h.

class XJCProtocol final : public Protocol {
public:
    XJCProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};

class LinkTouchSTProtocol final : public Protocol {
public:
    LinkTouchSTProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};

class SRIProtocol final : public Protocol {
public:
    SRIProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};

class LinkTouchLTProtocol final : public Protocol {
public:
    LinkTouchLTProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};

class XJCXDProtocol final : public Protocol {
public:
    XJCXDProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};

class ROBOTIQFTProtocol final : public Protocol {
public:
    ROBOTIQFTProtocol();
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
};
