#pragma once

#include <vector>

#include "sensor/framePhase.h"

// One force/torque sensor's serial protocol. Objects are immutable after construction, so the
// read loop and the sender thread may use the same one at once.
class Protocol {
public:
    explicit Protocol(int buffSize) : buffSize_(buffSize) {}
    virtual ~Protocol() = default;
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // Appends Fx, Fy, Fz, Tx, Ty, Tz decoded from one frame of getBuffSize() bytes.
    virtual void analysis(std::vector<double>& values, const unsigned char* frame) const = 0;
    // Copies the latest complete frame of the chunk into frame; leaves frame alone if none.
    virtual void scanData(unsigned char* frame, const unsigned char* chunk, int length) const = 0;
    // The bytes that mark a frame start, for the engine's phase-locked search; none by default.
    virtual FrameMark frameMark() const { return {}; }
    // Writes the start command (at most 16 bytes) and its length; 0 means none.
    virtual void getCommands(unsigned char* out, int& count) const = 0;

    int getBuffSize() const { return buffSize_; }
    // Terminal speed code (B115200 and the like), not bits per second.
    virtual int getBaudRate() const = 0;
    // 0 none, 1 odd, 2 even.
    virtual int getParity() const = 0;
    virtual int getType() const = 0;

private:
    const int buffSize_;
};

// The protocol for a set_config type code: 0 to 8 name a sensor, anything else the null
// protocol. There is one instance per class for the life of the process, so a pointer stays
// valid for ever and configuring in a loop does not grow memory.
const Protocol* protocolForType(int typeCode);
