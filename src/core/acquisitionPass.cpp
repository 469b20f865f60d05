#include "core/acquisitionPass.h"

#include <list>
#include <string>

#include "core/console.h"
#include "core/dataContext.h"
#include "core/scanDevice.h"
#include "sensor/protocol.h"

AcquisitionPass::AcquisitionPass(DataContext& context, ScanDevice& lister, EngineOptions engineOptions)
    : context_(context), lister_(lister), engineOptions_(engineOptions) {}

namespace {

const char* const kDevicePrefix = "/dev/";

// The listed device that shows the configured path is there: the path itself when it is
// listed, else the first listed path that contains it. An empty port name names no device;
// without this rule it would be contained in every path and pick whichever is listed first.
const std::string* matchDevice(const std::list<std::string>& devices, const std::string& portName) {
    if (portName.empty() || portName == kDevicePrefix) {
        return nullptr;
    }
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

}  // namespace

void AcquisitionPass::run() {
    const Protocol* protocol = context_.getProtocol();
    if (protocol == nullptr || protocol->getType() == -1) {
        // No sensor: no device is looked for or opened, and nothing is sent as the sensor's
        // values. An engine here would hang up whatever device matched and stream zeros into
        // the controller. The feedback runs on its own thread all the same.
        return;
    }
    const std::string portName = context_.getPortName();
    const std::list<std::string> devices = lister_.getAllComList();
    const std::string* match = matchDevice(devices, portName);
    if (match == nullptr) {
        context_.setMessage("No matching serial port found : " + portName);
        return;
    }
    console::printLine("serial port found : " + console::escaped(*match));
    context_.diagnostics().runStarted();
    ProtocolParse engine(&context_, engineOptions_);
    // The engine opens the configured path as this pass read it, never the listed path that
    // contains it (a partial or mistyped name must not start some other device) and never a
    // name read again later (a set_config that lands while the engine connects cannot
    // redirect it).
    engine.start(portName);
    const RunOutcome& outcome = *engine.outcome();
    context_.diagnostics().runEnded(outcome.text, outcome.controllerSide());
}
