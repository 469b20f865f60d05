#pragma once

#include <functional>

#include <sys/types.h>

class DataContext;

struct LoopTimings {
    useconds_t configPollUs = 500000;    // test for a configuration every half second
    // The longest pause between passes: reached while passes keep failing without streaming.
    useconds_t passPauseUs = 30000000;
    // The pause after a pass whose run streamed, and the first of a series of failing ones.
    useconds_t quickRetryUs = 500000;
};

// Waits until the daemon is configured, then runs passes for ever: status message, feedback
// step, acquisition pass, pause. The pause is short after a pass whose run streamed and grows
// while passes keep failing (RetryPause); a new configuration ends it at once.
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
