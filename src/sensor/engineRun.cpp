#include "sensor/engineRun.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "core/threadPriority.h"
#include "log/console.h"
#include "sensor/frameReader.h"
#include "sensor/latestFrame.h"
#include "sensor/protocol.h"
#include "sensor/sendBeat.h"
#include "sensor/serialLine.h"
#include "sensor/threadTiming.h"
#include "sensor/valueSender.h"

EngineRun::EngineRun(DataContext& context, const ConfigurationInForce& configuration, EngineOptions options)
    : context_(context), configuration_(configuration), options_(std::move(options)), link_(options_.link) {}

Result<void, RunOutcome> EngineRun::connectController() {
    console::printLine("Connect ProtocolParse");
    // The main loop runs this set-up: while a host name is looked up, it shows it is alive.
    Result<void, RunOutcome> linked = link_.handshake(configuration_.rtsiHost, options_.rtsiPort, [this] {
        context_.liveness().alive(WatchedThread::main);
    });
    if (linked) {
        console::printLine("Connect !");
        context_.diagnostics().controllerLinkUp();
    }
    return linked;
}

RunOutcome EngineRun::run(const std::string& devicePath) {
    const Result<void, RunOutcome> linked = connectController();
    const RunOutcome outcome = linked ? stream(devicePath) : linked.error();
    // The one place where the end of a run reaches the status message.
    if (outcome.shownInStatus) {
        context_.setMessage(outcome.text);
    }
    return outcome;
}

RunOutcome EngineRun::stream(const std::string& devicePath) {
    const Protocol& protocol = *configuration_.protocol;
    Result<SerialLine, RunOutcome> opened = SerialLine::open(devicePath, protocol);
    if (!opened) {
        return opened.error();
    }
    const SerialLine line = std::move(opened).value();
    // The line is taken in on its beat however busy the computer is; the main thread is back
    // at normal priority for the pass once the run ends.
    const ThreadPriority::Raised realtime = raisedBy(options_.priority);
    const auto lead = std::chrono::microseconds(options_.drainLeadUs);
    const TimerSlack withinLead(lead - lead / 4);
    const auto started = std::chrono::steady_clock::now();
    // When the reading thread takes in the line and the sender sends.
    SendBeat beat(started, std::chrono::microseconds(options_.senderPeriodUs), lead);
    LatestFrame latest(static_cast<std::size_t>(protocol.getBuffSize()));
    std::atomic<bool> running{true};
    std::atomic<bool> controllerLost{false};
    ValueSender sender(context_, protocol, latest, beat, link_, options_, running, controllerLost);
    std::thread sending(&ValueSender::sendOnBeat, &sender);
    context_.diagnostics().sensorOpened();

    FrameReader reader(context_, protocol, latest, options_, configuration_.generation);
    const std::optional<RunOutcome> ending = reader.readUntilEnd(line, beat, started, controllerLost);
    running = false;
    beat.close();
    sending.join();
    if (controllerLost) {
        return RunOutcome::printed(RunOutcome::Reason::controllerLost, "Controller connection lost");
    }
    return *ending;
}
