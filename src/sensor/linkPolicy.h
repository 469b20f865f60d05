#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "sensor/controllerLink.h"

// Whether this cycle's value goes out, from how far the controller has taken the stream. Only
// the latest value matters to a force controller, and it must not arrive late. A value is
// dropped while an earlier one has not even left the socket (the controller's window or the
// network holds the stream back: it would queue behind and arrive late, in a burst), and while
// the oldest value in flight has gone unacknowledged for longer than the in-flight age limit
// (the path is losing packages: what goes now would arrive after the retransmissions). Values
// in flight are no reason to wait otherwise: a controller that reads once per control cycle
// acknowledges only then, and still gets every value. Sender thread only.
class LinkPolicy {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { send, drop, linkLost };

    LinkPolicy(std::chrono::milliseconds stallLimit, std::chrono::milliseconds inFlightAgeLimit, Clock::time_point start)
        : stallLimit_(stallLimit), inFlightAgeLimit_(inFlightAgeLimit), lastProgress_(start) {}

    // linkLost: the connection is gone, or has taken nothing for the stall limit; the run
    // ends, and the connection is reset so that what is queued is never delivered.
    Verdict decide(const LinkReading& link, Clock::time_point now);
    // A value has been handed to the kernel; the stream then ends at `bytesSent`.
    void sent(std::uint64_t bytesSent, Clock::time_point when) { inFlight_.push_back({bytesSent, when}); }

private:
    struct InFlight {
        std::uint64_t end;  // where the value ends in the stream
        Clock::time_point sentAt;
    };
    std::chrono::milliseconds stallLimit_;
    std::chrono::milliseconds inFlightAgeLimit_;
    // How far the controller has acknowledged the stream and when that last moved on.
    std::uint64_t acknowledged_ = 0;
    Clock::time_point lastProgress_;
    std::deque<InFlight> inFlight_;
};
