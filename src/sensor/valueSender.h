#pragma once

#include <atomic>

#include "sensor/engineOptions.h"
#include "sensor/linkPolicy.h"

class ControllerLink;
class DataContext;
class LatestFrame;
class Protocol;
class SendBeat;

// The run's sending thread ("halvornd-send"): on each beat of the run's SendBeat it takes the
// newest frame, decodes it, prints the values and sends them as "external_force_torque" when
// the link policy lets them go.
class ValueSender {
public:
    // `running` ends the loop when the run ends; the sender clears it, and sets
    // `controllerLost`, when the controller link is gone.
    ValueSender(DataContext& context, const Protocol& protocol, const LatestFrame& latest, SendBeat& beat,
                ControllerLink& link, const EngineOptions& options, std::atomic<bool>& running,
                std::atomic<bool>& controllerLost);

    // The thread's body: beats until the run ends.
    void sendOnBeat();
    // Decodes one frame, prints the values, puts them into the input recipe and sends it.
    void decodeAndSend(const unsigned char* frame);

private:
    // The link is gone: the run ends, and nothing queued is delivered.
    void linkLost();

    DataContext& context_;
    const Protocol& protocol_;
    const LatestFrame& latest_;
    SendBeat& beat_;
    ControllerLink& link_;
    const EngineOptions& options_;
    std::atomic<bool>& running_;
    std::atomic<bool>& controllerLost_;
    LinkPolicy policy_;
};
