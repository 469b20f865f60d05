#pragma once

#include "sensor/protocol.h"

// The protocol of a type code that names no sensor: no frame, no start command, no values.

class CSFProtocol final : public Protocol {
public:
    CSFProtocol() : Protocol(0) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

