#include "core/acquisitionPass.h"

#include "core/console.h"
#include "core/dataContext.h"
#include "core/scanDevice.h"

AcquisitionPass::AcquisitionPass(DataContext& context, ScanDevice& lister, EngineOptions engineOptions)
    : context_(context), lister_(lister), engineOptions_(engineOptions) {}

void AcquisitionPass::run() {
    const std::string portName = context_.getPortName();
    for (const std::string& path : lister_.getAllComList()) {
        // A substring test: the first listed path that contains the configured name wins,
        // and the engine opens the configured path, not the listed one.
        if (path.find(portName) != std::string::npos) {
            console::printLine("serial port found : " + path);
            context_.diagnostics().runStarted();
            ProtocolParse engine(&context_, engineOptions_);
            engine.start();
            context_.diagnostics().runEnded(context_.getMessage());
            return;
        }
    }
    context_.setMessage("No matching serial port found : " + portName);
}
