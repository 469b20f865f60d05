#include "sensor/valueSender.h"

#include <chrono>
#include <string>
#include <vector>

#include "core/dataContext.h"
#include "core/threadPriority.h"
#include "log/console.h"
#include "sensor/controllerLink.h"
#include "sensor/latestFrame.h"
#include "sensor/protocol.h"
#include "sensor/sendBeat.h"
#include "sensor/threadTiming.h"

ValueSender::ValueSender(DataContext& context, const Protocol& protocol, const LatestFrame& latest, SendBeat& beat,
                         ControllerLink& link, const EngineOptions& options, std::atomic<bool>& running,
                         std::atomic<bool>& controllerLost)
    : context_(context),
      protocol_(protocol),
      latest_(latest),
      beat_(beat),
      link_(link),
      options_(options),
      running_(running),
      controllerLost_(controllerLost),
      policy_(std::chrono::milliseconds(options.stallLimitMs), std::chrono::milliseconds(options.inFlightAgeLimitMs),
              std::chrono::steady_clock::now()) {}

void ValueSender::sendOnBeat() {
    nameThisThread("halvornd-send");
    const ThreadPriority::Raised realtime = raisedBy(options_.priority);  // values leave on their beat
    const TimerSlack onTime(std::chrono::nanoseconds(1));
    std::vector<unsigned char> frame(latest_.size());
    std::uint64_t beat = 0;
    Liveness& liveness = context_.liveness();
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        liveness.beat(WatchedThread::sender, now);
        beat = beat_.after(beat, now);
        sleepUntil(beat_.at(beat));
        // A reading thread a little late is waited for, up to half a cycle, rather than an
        // older frame sent; one held up longer leaves the last frame to go out.
        beat_.awaitDrained(beat, beat_.at(beat) + beat_.period() / 2);
        if (!running_) {
            break;  // reading failed meanwhile: nothing more goes out
        }
        // Until the sensor's first frame there is nothing it measured: zeros sent in its place
        // would read as no force at all to a controller pressing on something. And a frame the
        // sensor has not followed up in time is not sent again: the controller cannot tell a
        // frozen value from a steady force.
        if (latest_.copyFresh(frame.data())) {
            decodeAndSend(frame.data());
        }
    }
    liveness.rest(WatchedThread::sender);  // a pass without a run has no sender to watch
}

void ValueSender::decodeAndSend(const unsigned char* frame) {
    std::vector<double> values;
    protocol_.analysis(values, frame);
    context_.diagnostics().valuesDecoded(values);

    std::string lines;
    for (std::size_t i = 0; i < values.size(); ++i) {
        lines += "index: " + std::to_string(i) + " : " + console::formatDouble(values[i]) + "\n";
    }
    if (!lines.empty()) {
        console::printValueLines(lines);
    }
    link_.putValues(values);
    const auto now = std::chrono::steady_clock::now();
    const LinkPolicy::Verdict verdict = policy_.decide(link_.reading(), now);
    if (verdict == LinkPolicy::Verdict::linkLost) {
        linkLost();
        context_.diagnostics().sendAttempted(false, values);  // the value that found the link gone
        return;
    }
    if (verdict == LinkPolicy::Verdict::drop) {
        return;
    }
    const ControllerLink::Sent sent = link_.send();
    if (sent == ControllerLink::Sent::yes) {
        policy_.sent(link_.bytesSent(), std::chrono::steady_clock::now());
    }
    context_.diagnostics().sendAttempted(sent == ControllerLink::Sent::yes, values);
    if (sent == ControllerLink::Sent::linkBroken) {
        // The controller closed or broke the connection, which never comes back by itself:
        // end this run so the next pass connects anew instead of streaming into nothing.
        linkLost();
    }
}

void ValueSender::linkLost() {
    link_.dropUnsentOnClose();
    controllerLost_ = true;
    running_ = false;
}
