#pragma once

#include <vector>

#include "sensor/framePhase.h"
#include "sensor/sensorTypes.h"

// One force/torque sensor's serial protocol: the constants of its row in the table of sensor
// types (sensorTypes.h) and its own decoding. Objects are immutable after construction, so the
// read loop and the sender thread may use the same one at once.
class Protocol {
public:
    explicit Protocol(const SensorType& type) : type_(type) {}
    virtual ~Protocol() = default;
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // Appends Fx, Fy, Fz, Tx, Ty, Tz decoded from one frame of getBuffSize() bytes.
    virtual void analysis(std::vector<double>& values, const unsigned char* frame) const = 0;
    // The bytes that mark a frame start, for the engine's phase-locked search; none for the
    // null type.
    FrameMark frameMark() const;
    // Writes the start command (at most 16 bytes) and its length; 0 means none.
    void getCommands(unsigned char* out, int& count) const;

    int getBuffSize() const { return type_.frameSize; }
    // Terminal speed code (B115200 and the like), not bits per second.
    int getBaudRate() const { return type_.lineRate; }
    // 0 none, 1 odd, 2 even.
    int getParity() const { return type_.parity; }
    // The type code; -1 for the null type.
    int getType() const { return type_.code; }
    const char* name() const { return type_.name; }
    const SensorType& sensorType() const { return type_; }

private:
    const SensorType& type_;
};

// The one object of a protocol class for the life of the process. Never destroyed: detached
// threads may still hold one while the process exits.
template <class P>
const Protocol& onlyInstance() {
    static const P* const one = new P;
    return *one;
}

// The protocol for a set_config type code: the decoder of its row in the table of sensor
// types, the null protocol for any code the table does not list. There is one instance per
// class for the life of the process, so a pointer stays valid for ever and configuring in a
// loop does not grow memory.
const Protocol* protocolForType(int typeCode);
