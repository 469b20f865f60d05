#pragma once

#include <string>
#include <vector>

#include "app/mainLoop.h"
#include "core/dataContext.h"
#include "core/liveness.h"
#include "core/threadPriority.h"
#include "sensor/engineOptions.h"
#include "service/httpService.h"

// Everything the process entry can set. The deployed daemon uses the defaults; the testing
// build passes shorter waits and other ports.
struct DaemonOptions {
    int servicePort = 4664;
    bool quiet = false;  // leaves out the sender's value lines and the read calls' lines (--quiet)
    // One line per record with its syslog priority (--log-priorities); also whenever standard
    // output is the journal.
    bool logPriorities = false;
    // Where the configuration is kept across restarts (--state-dir); empty: nowhere.
    std::string stateDir;
    // The real-time priority of the sensor's reading and the controller's sending
    // (--realtime-priority); 0: every thread as the process was started.
    int realtimePriority = ThreadPriority::kDefault;
    // Names besides the machine's own by which a browser may open the console (--allow-host).
    std::vector<std::string> allowedHosts;
    LivenessOptions liveness;
    LoopTimings loop;
    FeedbackOptions feedback;
    EngineOptions engine;
    ServiceOptions service;
};

// Start-up and main loop; returns -1 when the service cannot be set up, 1 when the state
// directory is another running daemon's.
int runDaemon(const DaemonOptions& options);
