#include "app/mainLoop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/dataContext.h"

MainLoop::MainLoop(DataContext& context, Step feedbackStep, Step acquisitionPass, LoopTimings timings)
    : context_(context),
      feedbackStep_(std::move(feedbackStep)),
      acquisitionPass_(std::move(acquisitionPass)),
      timings_(timings) {}

void MainLoop::run(const std::function<bool()>& keepRunning) {
    const std::chrono::microseconds period(timings_.passPeriodUs);
    Liveness& liveness = context_.liveness();
    std::optional<std::uint64_t> announced;
    while (keepRunning()) {
        if (!context_.isConfigured()) {
            liveness.expectWithin(WatchedThread::main, std::chrono::microseconds(timings_.configPollUs));
            usleep(timings_.configPollUs);
            continue;
        }
        const std::uint64_t configuration = context_.configurationGeneration();
        const auto started = std::chrono::steady_clock::now();
        liveness.beat(WatchedThread::main);
        // A new configuration is announced; after that the status keeps why the last attempt
        // failed while passes retry, until values flow again (the engine says so then).
        if (configuration != announced) {
            context_.setMessage("Configuration is complete");
            announced = configuration;
        }
        runPass();
        if (!keepRunning()) {
            break;
        }
        // Passes that fail are paced from start to start: a refused connection or a missing
        // device costs one quick look a period; one that ran long (it streamed, or waited for
        // its sensor) is followed at once.
        const auto ran = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        const auto pauseFor = std::max(std::chrono::microseconds(0), period - ran);
        liveness.expectWithin(WatchedThread::main, pauseFor);
        context_.waitForConfigurationChange(configuration, pauseFor);
    }
}

void MainLoop::runPass() {
    feedbackStep_();
    acquisitionPass_();
}
