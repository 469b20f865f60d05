#pragma once

#include "sensor/protocol.h"

// Sensors whose fixed-length frames begin with a two-byte header: five send six signed
// 16-bit counts behind 0x20 0x4E and are started by a Modbus RTU write, one sends six floats
// behind 0xAA 0x55.

class XJCProtocol final : public Protocol {
public:
    XJCProtocol() : Protocol(16) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

class LinkTouchSTProtocol final : public Protocol {
public:
    LinkTouchSTProtocol() : Protocol(16) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

class SRIProtocol final : public Protocol {
public:
    SRIProtocol() : Protocol(29) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

class LinkTouchLTProtocol final : public Protocol {
public:
    LinkTouchLTProtocol() : Protocol(16) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

class XJCXDProtocol final : public Protocol {
public:
    XJCXDProtocol() : Protocol(16) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

class ROBOTIQFTProtocol final : public Protocol {
public:
    ROBOTIQFTProtocol() : Protocol(16) {}
    void analysis(std::vector<double>& values, const unsigned char* frame) const override;
    void scanData(unsigned char* frame, const unsigned char* chunk, int length) const override;
    FrameMark frameMark() const override;
    void getCommands(unsigned char* out, int& count) const override;
    int getBaudRate() const override;
    int getParity() const override;
    int getType() const override;
};

