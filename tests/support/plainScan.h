#pragma once

// The plain chunk scan: the newest whole frame inside one chunk, with no frame phase carried
// from read to read. The daemon runs FramePhase; tests, the fuzzer and the benchmarks hold the
// phase-locked search up against this as their reference.
#include <cstring>

#include "sensor/protocol.h"
#include "sensor/sensorTypes.h"

namespace plain {

// Latest frame of `size` bytes whose first two bytes are h0 h1 and which lies wholly inside
// the chunk.
inline void headerScan(unsigned char* frameBuffer, const unsigned char* chunk, int length, int size,
                       unsigned char h0, unsigned char h1) {
    if (length < size || size < 2) {
        return;
    }
    for (int n = length - size; n >= 0; --n) {
        if (chunk[n] == h0 && chunk[n + 1] == h1) {
            std::memcpy(frameBuffer, chunk + n, static_cast<std::size_t>(size));
            return;
        }
    }
}

// Latest frame of `size` bytes that starts with `startByte` and has 0x0D as its
// second-to-last byte, wholly inside the chunk.
inline void trailerScan(unsigned char* frameBuffer, const unsigned char* chunk, int length, int size,
                        unsigned char startByte) {
    if (length < size || size < 2) {
        return;
    }
    const int trailerOffset = size - 2;
    for (int n = length - 2; n >= trailerOffset; --n) {
        if (chunk[n] == 0x0D && chunk[n - trailerOffset] == startByte) {
            std::memcpy(frameBuffer, chunk + (n - trailerOffset), static_cast<std::size_t>(size));
            return;
        }
    }
}

// Latest frame of `size` bytes with both the header h0 h1 and 0x0D as its second-to-last byte.
inline void headerAndTrailerScan(unsigned char* frameBuffer, const unsigned char* chunk, int length, int size,
                                 unsigned char h0, unsigned char h1) {
    if (length < size || size < 3) {
        return;
    }
    for (int n = length - size; n >= 0; --n) {
        if (chunk[n] == h0 && chunk[n + 1] == h1 && chunk[n + size - 2] == 0x0D) {
            std::memcpy(frameBuffer, chunk + n, static_cast<std::size_t>(size));
            return;
        }
    }
}

// Copies the latest complete frame of the chunk into frame; leaves frame alone if none.
inline void scan(const Protocol& protocol, unsigned char* frame, const unsigned char* chunk, int length) {
    const SensorType& type = protocol.sensorType();
    const Framing& framing = type.framing;
    switch (framing.kind) {
        case Framing::header:
            headerScan(frame, chunk, length, type.frameSize, framing.first, framing.second);
            break;
        case Framing::trailer:
            trailerScan(frame, chunk, length, type.frameSize, framing.first);
            break;
        case Framing::headerAndTrailer:
            headerAndTrailerScan(frame, chunk, length, type.frameSize, framing.first, framing.second);
            break;
        case Framing::none:
            break;
    }
}

}  // namespace plain
