#pragma once

#include "core/diagnostics.h"

// Tells the diagnostics whether one frame search took a frame, although the search reports
// nothing: a frame it takes always begins with the protocol's fixed first byte (a header or
// start byte, never 0xFF), so the probe flips the frame buffer's first byte before the search
// and sees afterwards whether a frame has overwritten it; if not, it flips it back. Made and
// destroyed around the search under the engine lock, so the sender never sees the flipped
// byte. A frame equal to the last one counts too.
class FrameTakenProbe {
public:
    FrameTakenProbe(unsigned char* frameBuffer, int frameSize, Diagnostics& diagnostics)
        : frame_(frameSize > 0 ? frameBuffer : nullptr), diagnostics_(diagnostics) {
        if (frame_ != nullptr) {
            flipped_ = static_cast<unsigned char>(frame_[0] ^ 0xFF);
            frame_[0] = flipped_;
        }
    }
    ~FrameTakenProbe() {
        if (frame_ == nullptr) {
            return;  // the null protocol has no frames
        }
        if (frame_[0] == flipped_) {
            frame_[0] = static_cast<unsigned char>(flipped_ ^ 0xFF);
        } else {
            diagnostics_.frameTaken();
        }
    }
    FrameTakenProbe(const FrameTakenProbe&) = delete;
    FrameTakenProbe& operator=(const FrameTakenProbe&) = delete;

private:
    unsigned char* frame_;
    Diagnostics& diagnostics_;
    unsigned char flipped_ = 0;
};
