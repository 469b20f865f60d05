#pragma once

#include <string>

#include "core/dataContext.h"
#include "log/result.h"
#include "sensor/controllerLink.h"
#include "sensor/engineOptions.h"
#include "sensor/runOutcome.h"

// One run of the engine, built per attempt: the controller handshake, then the serial line
// read on the main thread and the values sent by a thread of their own on a 4 ms beat, until
// the run ends; the RunOutcome says why.
class EngineRun {
public:
    // The configuration the pass took in one step; a newer one ends the run at the next beat.
    EngineRun(DataContext& context, const ConfigurationInForce& configuration, EngineOptions options = {});
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    // The handshake with the configured controller; why it failed, printed already.
    Result<void, RunOutcome> connectController();
    // Opens devicePath and streams until the run ends; needs a connected controller.
    RunOutcome stream(const std::string& devicePath);
    // Both steps; the end of the run reaches the status message here (unless only a printed
    // line shows it, RunOutcome).
    RunOutcome run(const std::string& devicePath);

private:
    DataContext& context_;
    const ConfigurationInForce configuration_;
    const EngineOptions options_;
    ControllerLink link_;
};
