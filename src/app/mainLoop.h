#pragma once

#include <functional>

#include <sys/types.h>

class DataContext;

struct LoopTimings {
    useconds_t configPollUs = 500000;    // test for a configuration every half second
    // A pass starts at most this often: a sensor or controller that comes back, however long
    // it was away, is found within it, and one that stays away costs a look this often.
    useconds_t passPeriodUs = 500000;
};

// Waits until the daemon is configured, then runs passes for ever: status message, feedback
// step, acquisition pass, pause. A pass starts one period after the one before started, or at
// once when that ran longer (a run that streamed); a new configuration ends the pause at once.
class MainLoop {
public:
    using Step = std::function<void()>;

    MainLoop(DataContext& context, Step feedbackStep, Step acquisitionPass, LoopTimings timings = {});

    // Runs until keepRunning() says no (tested before every wait and every pass); the daemon
    // passes nothing and runs for ever.
    void run(const std::function<bool()>& keepRunning = [] { return true; });

private:
    void runPass();

    DataContext& context_;
    Step feedbackStep_;
    Step acquisitionPass_;
    LoopTimings timings_;
};
