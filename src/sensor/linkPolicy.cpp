/*
 * Turns the socket's byte counts into a verdict by matching acknowledged bytes against the queue
 * of sent values.
 */
#include "sensor/linkPolicy.h"

#include <algorithm>

LinkPolicy::Verdict LinkPolicy::decide(const LinkReading& link, Clock::time_point now) {
    const bool gone = link.unacknowledged < 0 || link.unsent < 0 || link.closed;
    const std::uint64_t acknowledged = link.bytesSent - static_cast<std::uint64_t>(std::max(0, link.unacknowledged));
    // With nothing outstanding the stall time restarts, so it runs only while bytes await
    // acknowledgement.
    if (link.unacknowledged == 0 || acknowledged != acknowledged_) {
        acknowledged_ = acknowledged;
        lastProgress_ = now;
    }
    // With 500 bytes sent and 120 unacknowledged, values ending at or before 380 leave the queue.
    while (!inFlight_.empty() && inFlight_.front().end <= acknowledged) {
        inFlight_.pop_front();
    }
    if (gone || now - lastProgress_ >= stallLimit_) {
        return Verdict::linkLost;
    }
    if (link.unsent > 0) {
        return Verdict::drop;
    }
    return inFlight_.empty() || now - inFlight_.front().sentAt <= inFlightAgeLimit_ ? Verdict::send : Verdict::drop;
}
