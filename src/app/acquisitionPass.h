#pragma once

#include "log/repeatedLines.h"
#include "sensor/engineOptions.h"

class DataContext;
class ScanDevice;

// One pass's search for the configured serial device and, when it is there, the engine run
// on it until the engine gives up.
class AcquisitionPass {
public:
    AcquisitionPass(DataContext& context, ScanDevice& lister, EngineOptions engineOptions = {});

    void run();

private:
    DataContext& context_;
    ScanDevice& lister_;
    const EngineOptions engineOptions_;
    RepeatedLines passLines_;
};
