#pragma once

#include <string>
#include <vector>

#include "core/diagnostics.h"

class DataContext;

// What GET /metrics shows: the diagnostics of get_diagnostics, the configuration and the
// controller's feedback, in the Prometheus text exposition format (version 0.0.4), so that a
// fleet's monitoring can scrape every robot's daemon. Counters end in _total, states are one
// gauge per state with the current one at 1, ages are NaN while there is nothing to be old.
struct MetricsInput {
    DiagnosticsSnapshot diagnostics;
    bool configured = false;
    int typeCode = -1;
    std::string protocol;  // empty before any configuration
    std::string controllerHost;
    std::string portPath;
    std::vector<double> actualTcpForce;  // empty before the first feedback
    std::vector<double> ftRawWrench;
};

MetricsInput metricsInput(DataContext& context);
std::string metricsText(const MetricsInput& input);
