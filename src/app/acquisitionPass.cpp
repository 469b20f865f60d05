#include "app/acquisitionPass.h"

#include <chrono>
#include <list>
#include <optional>
#include <string>

#include "core/dataContext.h"
#include "core/scanDevice.h"
#include "core/stableName.h"
#include "log/console.h"
#include "sensor/engineRun.h"
#include "sensor/protocol.h"

AcquisitionPass::AcquisitionPass(DataContext& context, ScanDevice& lister, EngineOptions engineOptions)
    : context_(context), lister_(lister), engineOptions_(engineOptions) {}

namespace {

const char* const kDevicePrefix = "/dev/";

// The listed device that shows the configured path is there: the path itself when it is
// listed, else the first listed path that contains it. An empty port name ("/dev/") is in
// every path; the engine then opens "/dev/" itself, which says it is a directory.
const std::string* matchDevice(const std::list<std::string>& devices, const std::string& portName) {
    for (const std::string& path : devices) {
        if (path == portName) {
            return &path;
        }
    }
    for (const std::string& path : devices) {
        if (path.find(portName) != std::string::npos) {
            return &path;
        }
    }
    return nullptr;
}

// How long the engine's set-up may take without being stuck: a name look-up (10 s at most),
// connects to up to two addresses, and the three awaited replies of the handshake (version,
// subscription, start), each with its limit.
std::chrono::milliseconds linkSetUpBound(const Rtsi::LinkTimings& link) {
    return std::chrono::seconds(10) + std::chrono::milliseconds(2 * link.connectTimeoutMs + 3 * link.replyTimeoutMs);
}

}  // namespace

void AcquisitionPass::run() {
    // One configuration for the whole pass, as one set_config stored it.
    const std::optional<ConfigurationInForce> configuration = context_.configuration();
    if (configuration) {
        context_.diagnostics().passTook(configuration->generation);
    }
    const Protocol* protocol = configuration ? configuration->protocol : nullptr;
    if (protocol == nullptr || protocol->getType() == -1) {
        // No sensor: no device is looked for or opened, and nothing is sent as the sensor's
        // values. An engine here would hang up whatever device matched and stream zeros into
        // the controller. The feedback runs on its own thread all the same.
        return;
    }
    // A device or controller that stays away gives every pass the same lines: printed once.
    const console::RepeatedAttempt attempt(passLines_);
    const std::string& portName = configuration->portPath;
    const std::list<std::string> devices = lister_.getAllComList();
    // A stable name stands for the device its link points to at this pass: after a replug,
    // the adapter's new number.
    const std::optional<std::string> linked = resolveStableName(portName, devices, kDevicePrefix);
    const std::string* match = linked ? &*linked : matchDevice(devices, portName);
    if (match == nullptr) {
        context_.setMessage("No matching serial port found : " + portName);
        return;
    }
    console::printLine("serial port found : " + console::escaped(*match) +
                       (linked ? " for " + console::escaped(portName) : ""));
    context_.diagnostics().runStarted();
    context_.liveness().expectWithin(WatchedThread::main, linkSetUpBound(engineOptions_.link));
    EngineRun engine(context_, *configuration, engineOptions_);
    // The engine opens the configured path as this pass read it, never the listed path that
    // contains it (a partial or mistyped name must not start some other device) and never a
    // name read again later (a set_config that lands while the engine connects cannot
    // redirect it). A stable name's device is the one its link pointed to at the match.
    const RunOutcome outcome = engine.run(linked ? *linked : portName);
    context_.diagnostics().runEnded(outcome.text, outcome.controllerSide());
}
