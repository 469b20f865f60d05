#include "core/mainLoop.h"

#include <unistd.h>

#include "core/dataContext.h"

MainLoop::MainLoop(DataContext& context, Step feedbackStep, Step acquisitionPass, LoopTimings timings)
    : context_(context),
      feedbackStep_(std::move(feedbackStep)),
      acquisitionPass_(std::move(acquisitionPass)),
      timings_(timings) {}

void MainLoop::run(const std::function<bool()>& keepRunning) {
    while (keepRunning()) {
        if (!context_.isConfigured()) {
            usleep(timings_.configPollUs);
            continue;
        }
        runPass();
        if (!keepRunning()) {
            break;
        }
        usleep(timings_.passPauseUs);
    }
}

void MainLoop::runPass() {
    context_.setMessage("Configuration is complete");
    feedbackStep_();
    acquisitionPass_();
}
