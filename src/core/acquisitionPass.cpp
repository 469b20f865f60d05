#include "core/acquisitionPass.h"

#include "core/console.h"
#include "core/dataContext.h"
#include "core/scanDevice.h"
#include "sensor/protocol.h"

AcquisitionPass::AcquisitionPass(DataContext& context, ScanDevice& lister, EngineOptions engineOptions)
    : context_(context), lister_(lister), engineOptions_(engineOptions) {}

void AcquisitionPass::run() {
    const Protocol* protocol = context_.getProtocol();
    if (protocol == nullptr || protocol->getType() == -1) {
        // No sensor: no device is looked for or opened, and nothing is sent as the sensor's
        // values. An engine here would hang up whatever device matched and stream zeros into
        // the controller. The feedback runs on its own thread all the same.
        return;
    }
    const std::string portName = context_.getPortName();
    for (const std::string& path : lister_.getAllComList()) {
        // A substring test: the first listed path that contains the configured name wins,
        // and the engine opens the configured path, not the listed one.
        if (path.find(portName) != std::string::npos) {
            console::printLine("serial port found : " + path);
            ProtocolParse engine(&context_, engineOptions_);
            engine.start();
            return;
        }
    }
    context_.setMessage("No matching serial port found : " + portName);
}
