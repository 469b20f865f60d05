#include "core/mainLoop.h"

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
    while (keepRunning()) {
        if (!context_.isConfigured()) {
            usleep(timings_.configPollUs);
            continue;
        }
        const std::uint64_t configuration = context_.configurationGeneration();
        // A run streamed when it got values to the controller: then the fault that ended it is
        // likely short (a sensor pause, a controller restarting its interface).
        const std::uint64_t sentBefore = context_.diagnostics().packagesSent();
        runPass();
        const bool streamed = context_.diagnostics().packagesSent() != sentBefore;
        if (!keepRunning()) {
            break;
        }
        if (context_.waitForConfigurationChange(configuration, pause.next(streamed))) {
            pause.restart();  // a new configuration starts a new series of attempts
        }
    }
}

void MainLoop::runPass() {
    context_.setMessage("Configuration is complete");
    feedbackStep_();
    acquisitionPass_();
}
