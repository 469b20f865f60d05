#pragma once

#include <functional>

#include <sys/types.h>

#include "rtsi/rtsi.h"

class ThreadPriority;

// The engine's timings and seams; the defaults are the daemon's.
struct EngineOptions {
    int rtsiPort = 30004;
    useconds_t senderPeriodUs = 4000;  // one send cycle this often
    // The reading thread takes in the line between this long and a quarter of it before each
    // send (the kernel may batch its wake-up with others within that stretch).
    useconds_t drainLeadUs = 400;
    // A frame that ends where the line falls quiet for this long is whole (FramePhase): longer
    // than four bytes take at the slowest line rate, and than a USB adapter's latency timer in
    // low-latency mode.
    useconds_t quietGapUs = 2500;
    // How long a frame may go on being sent (FrameFreshness): a frozen value must not pass for a
    // steady force.
    int freshForMs = 100;
    // A link that has acknowledged nothing for this long while values wait ends the run, and its
    // connection is reset so nothing queued is ever delivered. The controller's kernel
    // acknowledges within a round trip and a delayed acknowledgement (40 ms) whatever its
    // program does, and this comes before the kernel's first retransmission (200 ms at the
    // earliest), which would bring values of the cut late.
    int stallLimitMs = 150;
    Rtsi::LinkTimings link;
    // A run whose line brings no byte for this long once it has streamed ends (0: never); so
    // does one without a frame for six times this long, or twelve while a slow sensor locks
    // on (SensorWatch). The null protocol has no limit.
    useconds_t silenceLimitUs = 500000;
    // Nothing is handed to the kernel while the oldest value in flight has gone
    // unacknowledged for longer: after that it would reach the controller late.
    int inFlightAgeLimitMs = 100;
    // Tests only: asked before each read of the line; true makes that read fail as a broken
    // line's does (EIO) without reading.
    std::function<bool()> failRead;
    // Where the reading and the sending thread of a run take their real-time priority; null:
    // they run as the process was started.
    ThreadPriority* priority = nullptr;
};
