#include "sensor/protocol.h"

#include <cstring>


FrameMark Protocol::frameMark() const {
    const Framing& framing = type_.framing;
    const int size = type_.frameSize;
    switch (framing.kind) {
        case Framing::header:
            return FrameMark{size, {0, 1}, {framing.first, framing.second}};
        case Framing::trailer:  // start byte first, carriage return second-to-last
            return FrameMark{size, {0, size - 2}, {framing.first, framing.second}};
        case Framing::headerAndTrailer:  // the header's first byte and the carriage return: the
                                         // mark then spans the frame, as a trailer type's does
            return FrameMark{size, {0, size - 2}, {framing.first, 0x0D}};
        case Framing::none:
            break;
    }
    return {};
}

void Protocol::getCommands(unsigned char* out, int& count) const {
    const StartCommand& command = type_.command;
    if (command.length > 0) {
        std::memcpy(out, command.bytes, static_cast<std::size_t>(command.length));
    }
    count = command.length;
}

const Protocol* protocolForType(int typeCode) {
    return &sensorType(typeCode).decoder();
}
