// The controller feedback subscription: keeps the controller's "actual_TCP_force" and
// "ft_raw_wrench" in the context.
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/console.h"
#include "core/dataContext.h"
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
    // One subscription at a time: a call while one runs starts nothing.
    bool idle = false;
    if (!subscriptionRunning_.compare_exchange_strong(idle, true)) {
        return;
    }
    const Protocol* protocol = getProtocol();
    if (protocol == nullptr || protocol->getType() == -1) {
        // No sensor to read: the subscription is all the daemon does, on the calling thread.
        subscriptionData();
        subscriptionRunning_ = false;
        return;
    }
    std::thread([this] {
        // While the sensor streams no pass comes to start a new subscription, so one that the
        // controller ended (a dropped connection, also one cut during its set-up) would leave
        // the feedback stale for as long as the sensor streams. With a retry pause the thread
        // starts the next one itself, at the pace of the passes, until the configuration asks
        // for the subscription on the calling thread instead.
        for (;;) {
            subscriptionData();
            if (feedback_.retryPauseUs == 0) {
                break;
            }
            ::usleep(feedback_.retryPauseUs);
            const Protocol* current = getProtocol();
            if (current == nullptr || current->getType() == -1) {
                break;
            }
        }
        subscriptionRunning_ = false;
    }).detach();
}

void DataContext::subscriptionData() {
    const auto noted = diagnostics_.feedbackRun();
    Rtsi rtsi;
    if (!rtsi.connect(getRtsiHost(), feedback_.rtsiPort, nullptr)) {
        console::printLine("Connect fail");
        return;
    }
    if (!rtsi.versionCheck()) {
        console::printLine("Version check fail");
        return;
    }
    const auto subscribed = rtsi.outputSubscribe(kOutputItems, kFrequency, nullptr);
    if (!subscribed) {
        return;
    }
    const auto id = subscribed->getID();
    rtsi.sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage);
    rtsi.start();

    std::vector<double> force(6);
    std::vector<double> wrench(6);
    for (;;) {
        boost::system::error_code error;
        const auto& recipe = rtsi.getOutputDataToRecipe(&error);
        if (recipe && recipe->getID() == id) {
            readSix(*recipe, "actual_TCP_force", force);
            readSix(*recipe, "ft_raw_wrench", wrench);
            setActualTcpForce(force);
            setFtRawWrench(wrench);
            diagnostics_.feedbackReceived();
        } else if (error || rtsi.state() != Rtsi::Started) {
            // The controller closed or broke the connection: every further receive would
            // fail at once. End, so that the next pass reconnects.
            return;
        }
        ::usleep(feedback_.receiveSleepUs);
    }
}
