#include "core/feedbackSubscription.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/dataContext.h"
#include "core/retryPause.h"
#include "core/threadPriority.h"
#include "log/console.h"
#include "rtsi/dataRecipe.h"
#include "rtsi/rtsi.h"

namespace {

const char* const kOutputItems = "actual_TCP_force,ft_raw_wrench";
constexpr double kFrequency = 250.0;

// The item's six values; none when the controller does not send it, so a front end reads the
// empty text, as before the first package, and never zeros the controller did not measure.
void readSix(Rtsi::DataRecipe& recipe, const char* item, std::vector<double>& values) {
    if (!recipe.carries(item)) {
        values.clear();
        return;
    }
    const Rtsi::DataObject& object = recipe[item];
    values.resize(6);
    for (int i = 0; i < 6; ++i) {
        values[i] = object.get<double>(i);
    }
}

}  // namespace

FeedbackSubscription::FeedbackSubscription(DataContext& context, FeedbackOptions options)
    : context_(context), options_(options) {}

FeedbackSubscription::~FeedbackSubscription() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    wake_.wait(lock, [this] { return !running_; });
}

void FeedbackSubscription::setReadsNoSensor(std::function<bool()> readsNoSensor) {
    readsNoSensor_ = std::move(readsNoSensor);
}

void FeedbackSubscription::load() {
    // One subscription at a time. The subscription always has a thread of its own, whatever
    // the sensor type: on the main thread it would hold up the passes, so a new configuration
    // would wait for as long as the controller keeps the connection.
    restate();
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) {
        // A thread runs; if it is waiting out its retry pause, this pass is its cue.
        std::lock_guard lock(mutex_);
        retryNow_ = true;
        wake_.notify_all();
        return;
    }
    std::thread([this] { thread(); }).detach();
}

void FeedbackSubscription::thread() {
    nameThisThread("halvornd-feed");
    // While the sensor streams no pass comes to start a new subscription, so the thread starts
    // the next one itself: soon after one that was receiving (the controller restarted its
    // interface), then at growing pauses while attempts keep failing. A pass that comes
    // meanwhile is the cue to try, but never sooner than the shortest pause, so a controller
    // that drops the subscription again and again gets about one attempt a second.
    RetryPause pause(std::chrono::microseconds(options_.dropRetryUs), std::chrono::microseconds(options_.retryPauseUs));
    for (;;) {
        bool wasReceiving = false;
        {
            // A controller that stays away gives every attempt the same lines: printed once.
            const console::RepeatedAttempt attempt(attemptLines_);
            wasReceiving = subscribe();
        }
        if (options_.retryPauseUs == 0 || stopRequested()) {
            break;
        }
        if (hostChanged_) {
            hostChanged_ = false;
            pause.restart();
            continue;  // the front end named another controller: subscribe there at once
        }
        if (!waitForRetry(pause.next(wasReceiving), pause.first())) {
            break;
        }
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    wake_.notify_all();
}

bool FeedbackSubscription::stopRequested() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool FeedbackSubscription::waitForRetry(std::chrono::microseconds wait, std::chrono::microseconds shortest) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    retryNow_ = false;
    // A cue during the shortest pause is kept for when it is over.
    wake_.wait_until(lock, start + std::min(wait, shortest), [this] { return stopping_; });
    wake_.wait_until(lock, start + wait, [this] { return retryNow_ || stopping_; });
    retryNow_ = false;
    return !stopping_;
}

void FeedbackSubscription::report(const std::string& status) {
    // With no sensor configured the feedback is all a pass runs, so the front end hears from
    // it how the controller link fares; with a sensor the engine's link says that.
    {
        std::lock_guard lock(mutex_);
        lastStatus_ = status;
    }
    if (readsNoSensor_()) {
        context_.setMessage(status);
    }
}

void FeedbackSubscription::restate() {
    // A pass has just written "Configuration is complete"; the feedback's attempts run on
    // their own thread and pace, so its last word is said again here, as a pass of its own
    // would have said it.
    std::string status;
    {
        std::lock_guard lock(mutex_);
        status = lastStatus_;
    }
    if (!status.empty() && readsNoSensor_()) {
        context_.setMessage(status);
    }
}

bool FeedbackSubscription::subscribe() {
    const auto noted = context_.diagnostics().feedbackRun();
    Rtsi rtsi(options_.link);
    std::uint64_t generation = context_.configurationGeneration();
    const std::string host = context_.getRtsiHost();
    if (!rtsi.connect(host, options_.rtsiPort)) {
        console::printLine("Connect fail");
        report("Connect fail");
        return false;
    }
    if (!rtsi.versionCheck()) {
        console::printLine("Version check fail");
        report("Version check fail");
        return false;
    }
    const Rtsi::Subscription subscription = rtsi.outputSubscribe(kOutputItems, kFrequency);
    if (!subscription) {
        return false;
    }
    const auto& subscribed = subscription.value();
    for (const char* item : {"actual_TCP_force", "ft_raw_wrench"}) {
        if (!subscribed->carries(item)) {
            console::printLine(std::string("Controller output ") + item + " not available: " + (*subscribed)[item].type);
        }
    }
    const auto id = subscribed->id();
    const int fullSize = subscribed->packageSize();
    rtsi.sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage);
    rtsi.start();

    std::vector<double> force(6);
    std::vector<double> wrench(6);
    bool stored = false;
    bool shortReported = false;
    RtsiMsg::DataTxRx package{};
    while (!stopRequested()) {
        if (context_.configurationGeneration() != generation) {
            generation = context_.configurationGeneration();
            if (context_.getRtsiHost() != host) {
                // This controller's values are no longer the ones asked for: none are shown
                // until the new one's first package.
                context_.setFeedback({}, {});
                hostChanged_ = true;
                return stored;
            }
        }
        // Asked for 250 packages a second: a second without one is a vanished controller,
        // even while the connection still looks open.
        if (!rtsi.waitForData(options_.silenceLimitMs)) {
            console::printLine("No controller feedback for " + std::to_string(options_.silenceLimitMs) + " ms");
            return stored;
        }
        package = RtsiMsg::DataTxRx{};
        const Rtsi::Outcome received = rtsi.receiveData(package);
        // The receive's outcome first: after a failure the package holds nothing, and its id
        // (0) may well be the subscribed one. Packages received whole are stored even when the
        // controller has closed the connection behind them; the receive after them ends the loop.
        if (!received) {
            return stored;
        }
        if (package.recipeId == id) {
            if (package.size < fullSize) {
                // Decoded as far as it goes it would show values the controller never sent.
                if (!shortReported) {
                    console::printLine("Feedback data package too short: " + std::to_string(package.size) +
                                       " bytes, " + std::to_string(fullSize) + " expected; dropped");
                    shortReported = true;
                }
            } else {
                subscribed->setValueFromMessage(package);
                readSix(*subscribed, "actual_TCP_force", force);
                readSix(*subscribed, "ft_raw_wrench", wrench);
                context_.setFeedback(force, wrench);
                context_.diagnostics().feedbackReceived();
                if (!stored) {
                    report("Configuration is complete");  // the link works again
                    console::attemptChanged();
                }
                stored = true;
            }
        }
        ::usleep(options_.receiveSleepUs);
    }
    return stored;
}
