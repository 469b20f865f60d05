#pragma once

#include "sensor/protocol.h"

// Sensors whose fixed-length frames begin with a start byte and carry a carriage return as
// their second-to-last byte.

class KunWeiProtocol final : public Protocol {
public:
    KunWeiProtocol() : Protocol(28) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

class KunWeiEXProtocol final : public Protocol {
public:
    KunWeiEXProtocol() : Protocol(12) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

class AidinProtocol final : public Protocol {
public:
    AidinProtocol() : Protocol(28) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

