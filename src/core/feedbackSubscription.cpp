// The controller feedback subscription: keeps the controller's "actual_TCP_force" and
// "ft_raw_wrench" in the context.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/dataContext.h"
#include "core/retryPause.h"
#include "rtsi/DataRecipe.h"
#include "rtsi/Rtsi.h"
#include "sensor/protocol.h"

namespace {

const char* const kOutputItems = "actual_TCP_force,ft_raw_wrench";
constexpr double kFrequency = 250.0;

void readSix(Rtsi::DataRecipe& recipe, const char* item, std::vector<double>& values) {
    const Rtsi::DataObject& object = recipe[item];
    for (int i = 0; i < 6; ++i) {
        values[i] = object.get<double>(i);
    }
}

}  // namespace

void DataContext::loadData() {
    // One subscription at a time. The subscription always has a thread of its own, whatever
    // the sensor type: on the main thread it would hold up the passes, so a new configuration
    // would wait for as long as the controller keeps the connection.
    restateForTheNullType();
    bool idle = false;
    if (!subscriptionRunning_.compare_exchange_strong(idle, true)) {
        // A thread runs; if it is waiting out its retry pause, this pass is its cue.
        std::lock_guard lock(feedbackMutex_);
        retryNow_ = true;
        feedbackWake_.notify_all();
        return;
    }
    std::thread([this] { feedbackThread(); }).detach();
}

void DataContext::feedbackThread() {
    // While the sensor streams no pass comes to start a new subscription, so the thread starts
    // the next one itself: soon after one that was receiving (the controller restarted its
    // interface), then at growing pauses while attempts keep failing. A pass that comes
    // meanwhile is the cue to try, but never sooner than the shortest pause, so a controller
    // that drops the subscription again and again gets about one attempt a second.
    RetryPause pause(std::chrono::microseconds(feedback_.dropRetryUs), std::chrono::microseconds(feedback_.retryPauseUs));
    for (;;) {
        const bool wasReceiving = runSubscription();
        if (feedback_.retryPauseUs == 0 || stopRequested()) {
            break;
        }
        if (!waitForRetry(pause.next(wasReceiving), pause.first())) {
            break;
        }
    }
    std::lock_guard lock(feedbackMutex_);
    subscriptionRunning_ = false;
    feedbackWake_.notify_all();
}

bool DataContext::stopRequested() {
    std::lock_guard lock(feedbackMutex_);
    return stopping_;
}

bool DataContext::waitForRetry(std::chrono::microseconds wait, std::chrono::microseconds shortest) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(feedbackMutex_);
    retryNow_ = false;
    // A cue during the shortest pause is kept for when it is over.
    feedbackWake_.wait_until(lock, start + std::min(wait, shortest), [this] { return stopping_; });
    feedbackWake_.wait_until(lock, start + wait, [this] { return retryNow_ || stopping_; });
    retryNow_ = false;
    return !stopping_;
}

void DataContext::subscriptionData() { runSubscription(); }

namespace {

bool readsNoSensor(const Protocol* protocol) { return protocol != nullptr && protocol->getType() == -1; }

}  // namespace

void DataContext::reportForTheNullType(const std::string& status) {
    // With no sensor configured the feedback is all a pass runs, so the front end hears from
    // it how the controller link fares; with a sensor the engine's link says that.
    {
        std::lock_guard lock(mutex_);
        feedbackStatus_ = status;
    }
    if (readsNoSensor(getProtocol())) {
        setMessage(status);
    }
}

void DataContext::restateForTheNullType() {
    // A pass has just written "Configuration is complete"; the feedback's attempts run on
    // their own thread and pace, so its last word is said again here, as a pass of its own
    // would have said it.
    std::string status;
    {
        std::lock_guard lock(mutex_);
        status = feedbackStatus_;
    }
    if (!status.empty() && readsNoSensor(getProtocol())) {
        setMessage(status);
    }
}

bool DataContext::runSubscription() {
    const auto noted = diagnostics_.feedbackRun();
    Rtsi rtsi(feedback_.link);
    if (!rtsi.connect(getRtsiHost(), feedback_.rtsiPort, nullptr)) {
        console::printLine("Connect fail");
        reportForTheNullType("Connect fail");
        return false;
    }
    if (!rtsi.versionCheck()) {
        console::printLine("Version check fail");
        reportForTheNullType("Version check fail");
        return false;
    }
    const auto subscribed = rtsi.outputSubscribe(kOutputItems, kFrequency, nullptr);
    if (!subscribed) {
        return false;
    }
    const auto id = subscribed->getID();
    const int fullSize = subscribed->packageSize();
    rtsi.sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage);
    rtsi.start();

    std::vector<double> force(6);
    std::vector<double> wrench(6);
    bool stored = false;
    bool shortReported = false;
    RtsiMsg::DataTxRx package{};
    while (!stopRequested()) {
        // Asked for 250 packages a second: a second without one is a vanished controller,
        // even while the connection still looks open.
        if (!rtsi.waitForData(feedback_.silenceLimitMs)) {
            console::printLine("No controller feedback for " + std::to_string(feedback_.silenceLimitMs) + " ms");
            return stored;
        }
        boost::system::error_code error;
        package = RtsiMsg::DataTxRx{};
        const bool received = rtsi.getOutPutDataToRaw(package, sizeof package, &error);
        // The receive's outcome first: after a failure the package holds nothing, and its id
        // (0) may well be the subscribed one. Packages received whole are stored even when the
        // controller has closed the connection behind them; the receive after them ends the loop.
        if (!received || error) {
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
                setFeedback(force, wrench);
                diagnostics_.feedbackReceived();
                if (!stored) {
                    reportForTheNullType("Configuration is complete");  // the link works again
                }
                stored = true;
            }
        }
        ::usleep(feedback_.receiveSleepUs);
    }
    return stored;
}
