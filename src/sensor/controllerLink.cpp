#include "sensor/controllerLink.h"

#include <utility>

#include "rtsi/dataRecipe.h"

namespace {

const char* const kInputItem = "external_force_torque";

// Why the controller's answer to the input subscription leaves nothing to send into, or null
// when the input is the engine's.
const char* inputRefusal(const std::shared_ptr<Rtsi::DataRecipe>& recipe) {
    if (!recipe) {
        return "Controller input subscription failed";  // e.g. recipe id 255, which has no slot
    }
    if (recipe->hasInUse()) {
        return "Controller input external_force_torque is in use";
    }
    if (recipe->hasNotFound()) {
        return "Controller input external_force_torque not found";
    }
    if ((*recipe)[kInputItem].type.empty()) {
        return "Controller input subscription failed";  // a reply too short to carry a type
    }
    return nullptr;
}

}  // namespace

ControllerLink::ControllerLink(const Rtsi::LinkTimings& timings) : rtsi_(timings) {}

Result<void, RunOutcome> ControllerLink::handshake(const std::string& host, int port,
                                                   std::function<void()> whileLookingUp) {
    using Reason = RunOutcome::Reason;
    rtsi_.whileLookingUp(std::move(whileLookingUp));
    if (!rtsi_.connect(host, port)) {
        return RunOutcome::printed(Reason::controllerUnreachable, "Connect fail");
    }
    if (!rtsi_.versionCheck()) {
        return RunOutcome::printed(Reason::versionRefused, "Version check fail");
    }
    const Rtsi::Subscription subscribed = rtsi_.inputSubscribe(kInputItem);
    inputRecipe_ = subscribed ? subscribed.value() : nullptr;
    if (!subscribed && Rtsi::linkBroken(subscribed.error())) {
        // The link broke during set-up (the controller closed it after the version check, or
        // its answer did not come in time). Without a recipe no value can ever be sent, and a
        // broken link does not come back by itself: end here, so that the next pass connects
        // anew instead of reading the sensor for nobody until it fails.
        return RunOutcome::printed(Reason::controllerLost, "Controller connection lost");
    }
    if (const char* refusal = inputRefusal(inputRecipe_)) {
        // The controller does not take the values (another client writes the input, or it has
        // no such input): streaming would only pretend to work. The next pass asks again, so
        // the engine streams once the other client has let go.
        inputRecipe_.reset();
        return RunOutcome::printed(Reason::inputRefused, refusal);
    }
    rtsi_.sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage);
    rtsi_.start();
    if (rtsi_.state() == Rtsi::Disconnected) {
        // The start's answer did not come in time, or the link broke meanwhile (a refusal
        // keeps the link: data packages may flow all the same).
        inputRecipe_.reset();
        return RunOutcome::printed(Reason::controllerLost, "Controller connection lost");
    }
    return {};
}

void ControllerLink::putValues(const std::vector<double>& values) {
    if (inputRecipe_) {
        Rtsi::DataObject& item = (*inputRecipe_)[kInputItem];
        for (std::size_t i = 0; i < values.size() && i < 6; ++i) {
            item.set<double>(static_cast<int>(i), values[i]);
        }
    }
}

ControllerLink::Sent ControllerLink::send() {
    const Rtsi::Outcome sent = rtsi_.sendInputData(inputRecipe_);
    if (sent) {
        return Sent::yes;
    }
    return Rtsi::linkBroken(sent.error()) ? Sent::linkBroken : Sent::no;
}

LinkReading ControllerLink::reading() {
    LinkReading reading;
    reading.unacknowledged = rtsi_.unacknowledgedBytes();
    reading.unsent = rtsi_.unsentBytes();
    reading.closed = reading.unacknowledged > 0 && reading.unsent >= 0 && rtsi_.state() == Rtsi::Disconnected;
    reading.bytesSent = rtsi_.bytesSent();
    return reading;
}
