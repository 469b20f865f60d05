#pragma once

#include <string>

#include "app/mainLoop.h"
#include "core/dataContext.h"
#include "core/liveness.h"
#include "sensor/protocolParse.h"
#include "service/httpService.h"

// Everything the process entry can set. The deployed daemon uses the defaults; the testing
// build passes shorter waits and other ports.
struct DaemonOptions {
    int servicePort = 4664;
    bool quiet = false;  // leaves out the sender's value lines (--quiet)
    // Where the configuration is kept across restarts (--state-dir); empty: nowhere.
    std::string stateDir;
    LivenessOptions liveness;
    LoopTimings loop;
    FeedbackOptions feedback;
    EngineOptions engine;
    ServiceOptions service;
};

// Start-up and main loop; returns -1 when the service cannot be set up, 1 when the state
// directory is another running daemon's.
int runDaemon(const DaemonOptions& options);
