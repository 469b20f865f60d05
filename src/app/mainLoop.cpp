#include "app/mainLoop.h"

#include <unistd.h>

#include <chrono>

#include "core/dataContext.h"
#include "core/retryPause.h"

MainLoop::MainLoop(DataContext& context, Step feedbackStep, Step acquisitionPass, LoopTimings timings)
    : context_(context),
      feedbackStep_(std::move(feedbackStep)),
      acquisitionPass_(std::move(acquisitionPass)),
      timings_(timings) {}

void MainLoop::run(const std::function<bool()>& keepRunning) {
    RetryPause pause(std::chrono::microseconds(timings_.quickRetryUs), std::chrono::microseconds(timings_.passPauseUs));
    Liveness& liveness = context_.liveness();
    while (keepRunning()) {
        if (!context_.isConfigured()) {
            liveness.expectWithin(WatchedThread::main, std::chrono::microseconds(timings_.configPollUs));
            usleep(timings_.configPollUs);
            continue;
        }
        const std::uint64_t configuration = context_.configurationGeneration();
        // A run streamed when it got values to the controller: then the fault that ended it is
        // likely short (a sensor pause, a controller restarting its interface).
        const std::uint64_t sentBefore = context_.diagnostics().packagesSent();
        liveness.beat(WatchedThread::main);
        runPass();
        const bool streamed = context_.diagnostics().packagesSent() != sentBefore;
        if (!keepRunning()) {
            break;
        }
        const RetryPause::Duration pauseFor = pause.next(streamed);
        // A long pause is a healthy wait, not a hang.
        liveness.expectWithin(WatchedThread::main, pauseFor);
        if (context_.waitForConfigurationChange(configuration, pauseFor)) {
            pause.restart();  // a new configuration starts a new series of attempts
        }
    }
}

void MainLoop::runPass() {
    context_.setMessage("Configuration is complete");
    feedbackStep_();
    acquisitionPass_();
}
