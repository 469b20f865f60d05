#include "sensor/protocolParse.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/dataContext.h"
#include "core/threadPriority.h"
#include "log/console.h"
#include "rtsi/dataRecipe.h"
#include "sensor/device.h"
#include "sensor/finiteValues.h"
#include "sensor/frameFreshness.h"
#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "sensor/sendBeat.h"
#include "sensor/sensorWatch.h"

namespace {

const char* const kInputItem = "external_force_torque";

// Closes the serial descriptor on every path out of start(): retries every 30 seconds for
// days must not leak descriptors.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() { ::close(fd_); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

private:
    int fd_;
};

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

// Sleeps until `when` on the monotonic clock, which steady_clock reads; an absolute time keeps
// the beat from drifting by each cycle's work. A signal ends the sleep early, which only
// brings one cycle forward.
void sleepUntil(std::chrono::steady_clock::time_point when) {
    const auto sinceEpoch = when.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::nanoseconds(sinceEpoch - seconds).count());
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

// How late the kernel may end this thread's sleeps, to batch its wake-up with others: the
// sender's must end on time for the beat; the reading thread's may end anywhere in its lead.
// Per thread, and given back when the run ends, since the reading thread is the daemon's own.
class TimerSlack {
public:
    explicit TimerSlack(std::chrono::nanoseconds slack) : previous_(::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)) {
        ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(std::max<std::int64_t>(1, slack.count())), 0UL, 0UL, 0UL);
    }
    ~TimerSlack() {
        if (previous_ > 0) {
            ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0UL, 0UL, 0UL);
        }
    }
    TimerSlack(const TimerSlack&) = delete;
    TimerSlack& operator=(const TimerSlack&) = delete;

private:
    const int previous_;
};

RunOutcome failed(RunOutcome::Reason reason, const std::string& text) {
    console::printLine(text);
    return RunOutcome::of(reason, text);
}

}  // namespace

ProtocolParse::ProtocolParse(DataContext* context, EngineOptions options)
    : ProtocolParse(context,
                    ConfigurationInForce{context->getRtsiHost(), context->getProtocol(), context->getPortName(),
                                         context->getConfigurationSource(), context->configurationGeneration()},
                    std::move(options)) {}

ProtocolParse::ProtocolParse(DataContext* context, const ConfigurationInForce& configuration, EngineOptions options)
    : protocol_(configuration.protocol),
      frameBuffer_(std::make_unique<unsigned char[]>(static_cast<std::size_t>(protocol_->getBuffSize()))),
      context_(context),
      configurationGeneration_(configuration.generation),
      options_(std::move(options)) {
    setUpLink(configuration.rtsiHost);
}

void ProtocolParse::setUpLink(const std::string& rtsiHost) {
    console::printLine("Connect ProtocolParse");
    using Reason = RunOutcome::Reason;
    rtsi_ = std::make_unique<Rtsi>(options_.link);
    // The main loop runs this set-up: while a host name is looked up, it shows it is alive.
    rtsi_->whileLookingUp([context = context_] { context->liveness().alive(WatchedThread::main); });
    if (!rtsi_->connect(rtsiHost, options_.rtsiPort)) {
        setupFailure_ = failed(Reason::controllerUnreachable, "Connect fail");
        return;
    }
    if (!rtsi_->versionCheck()) {
        setupFailure_ = failed(Reason::versionRefused, "Version check fail");
        return;
    }
    const Rtsi::Subscription subscribed = rtsi_->inputSubscribe(kInputItem);
    inputRecipe_ = subscribed ? subscribed.value() : nullptr;
    if (!subscribed && Rtsi::linkBroken(subscribed.error())) {
        // The link broke during set-up (the controller closed it after the version check, or
        // its answer did not come in time). Without a recipe no value can ever be sent, and a
        // broken link does not come back by itself: end here, so that the next pass connects
        // anew instead of reading the sensor for nobody until it fails.
        setupFailure_ = failed(Reason::controllerLost, "Controller connection lost");
        return;
    }
    if (const char* refusal = inputRefusal(inputRecipe_)) {
        // The controller does not take the values (another client writes the input, or it has
        // no such input): streaming would only pretend to work. The next pass asks again, so
        // the engine streams once the other client has let go.
        inputRecipe_.reset();
        setupFailure_ = failed(Reason::inputRefused, refusal);
        return;
    }
    rtsi_->sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage);
    rtsi_->start();
    if (rtsi_->state() == Rtsi::Disconnected) {
        // The start's answer did not come in time, or the link broke meanwhile (a refusal
        // keeps the link: data packages may flow all the same).
        inputRecipe_.reset();
        setupFailure_ = failed(Reason::controllerLost, "Controller connection lost");
        return;
    }
    console::printLine("Connect !");
    context_->diagnostics().controllerLinkUp();
    device_ = std::make_unique<Device>();
}

ProtocolParse::~ProtocolParse() = default;

int ProtocolParse::start(const std::string& path) {
    outcome_ = run(path);
    // The one place where the end of a run reaches the status message.
    if (outcome_->shownInStatus) {
        context_->setMessage(outcome_->text);
    }
    return outcome_->result();
}

RunOutcome ProtocolParse::run(const std::string& path) {
    using Reason = RunOutcome::Reason;
    if (setupFailure_) {
        return *setupFailure_;  // the controller link was not set up
    }
    // Non-blocking, as serial programs open a line: on a UART whose line is not yet set to
    // ignore the modem lines (CLOCAL) and has no carrier wired, a blocking open waits for ever.
    // The line's set-up sets CLOCAL; the read loop reads without waiting anyway.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        console::printLine("Error opening " + console::escaped(path) + ": " + error);
        return RunOutcome::of(Reason::deviceNotOpened, "Error opening : " + path + " " + error);
    }
    FdGuard closeOnReturn(fd);
    if (::isatty(fd) == 0) {
        // A regular file, a fifo or another kind of device where a serial line was named:
        // nothing is written to it, and the front end is told so.
        const std::string error = std::strerror(errno);
        return failed(Reason::notASerialLine, "Not a serial line : " + path + " (" + error + ")");
    }
    if (device_->setInterfaceAttribs(fd, protocol_->getBaudRate(), protocol_->getParity()) != 0) {
        return RunOutcome::of(Reason::lineNotSetUp, "Serial line not set up : " + path);
    }
    device_->setLowLatency(fd);  // where the driver has no such mode, the line works as it is
    unsigned char command[16] = {};
    int commandLength = 0;
    protocol_->getCommands(command, commandLength);

    if (::tcflush(fd, TCIOFLUSH) == -1 || ::ioctl(fd, TCFLSH, TCIOFLUSH) == -1) {
        console::printError("Error flushing serial port");
        return RunOutcome::of(Reason::flushFailed, "Error flushing serial port : " + path);
    }
    if (commandLength > 0) {
        const ssize_t written = ::write(fd, command, static_cast<std::size_t>(commandLength));
        console::printLine("write length: " + std::to_string(written));
    }
    return readLoop(fd);
}

ssize_t ProtocolParse::readLine(int fd, std::vector<unsigned char>& buffer) const {
    if (options_.failRead && options_.failRead()) {
        errno = EIO;
        return -1;
    }
    return ::read(fd, buffer.data(), buffer.size());
}

RunOutcome ProtocolParse::readLoop(int fd) {
    // The line is taken in on its beat however busy the computer is; the main thread is back
    // at normal priority for the pass once the run ends.
    const ThreadPriority::Raised realtime = raisedBy(options_.priority);
    // The loop looks at the line once per cycle and takes what is there: a read must not wait
    // for bytes. (The start command has been written already.)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto lead = std::chrono::microseconds(options_.drainLeadUs);
    const TimerSlack withinLead(lead - lead / 4);
    const auto started = std::chrono::steady_clock::now();
    beat_ = std::make_unique<SendBeat>(started, std::chrono::microseconds(options_.senderPeriodUs), lead);
    std::thread sender(&ProtocolParse::sendThreadFunction, this);
    context_->diagnostics().sensorOpened();

    // About a page: a backlog (a reading thread held up) comes in with a few calls.
    std::vector<unsigned char> buffer(4096);
    FramePhase phase(protocol_->frameMark());
    FrameFreshness freshness(started, std::chrono::milliseconds(options_.freshForMs));
    const auto quietGap = std::chrono::microseconds(options_.quietGapUs);
    // The null protocol has no frames to wait for.
    const bool watchSilence = protocol_->getBuffSize() > 0 && options_.silenceLimitUs > 0;
    SensorWatch watch(started, std::chrono::microseconds(options_.silenceLimitUs));
    std::uint64_t beat = 0;
    auto lastBytes = started;
    std::optional<RunOutcome> ending;
    while (!controllerLost_ && !ending) {
        // One look at the line per send cycle, just before the sender sends.
        beat = beat_->after(beat, std::chrono::steady_clock::now());
        sleepUntil(beat_->drainAt(beat));
        if (context_->configurationGeneration() != configurationGeneration_) {
            // A front end changed the configuration: the run it asked for starts now, not when
            // this one fails (which, with a healthy sensor, it never would).
            console::printLine("Configuration changed");
            ending = RunOutcome::printedOnly(RunOutcome::Reason::reconfigured, "Configuration changed");
            break;
        }
        const auto drainedAt = std::chrono::steady_clock::now();
        const std::uint64_t marksBefore = phase.passedOver();
        int framesFound = 0;
        bool bytesCame = false;
        // Every byte waiting, in one read per buffer full.
        for (;;) {
            const ssize_t result = readLine(fd, buffer);
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;  // nothing waiting
            }
            if (result <= 0) {
                // A read returns 0 only once the device has hung up (an unplugged adapter), and
                // a failed read on a serial line does not come good by itself: the run ends at
                // once, so the next pass opens the line anew rather than streaming nothing.
                const std::string error = result < 0 ? std::strerror(errno) : "device hung up";
                context_->diagnostics().readFailed();
                console::printLine("Error from read: " + std::to_string(result) + ": " + error);
                ending = RunOutcome::of(RunOutcome::Reason::readsFailed, "Error from read: " + std::to_string(result));
                break;
            }
            bytesCame = true;
            context_->diagnostics().bytesRead(result);
            framesFound += working(phase, freshness, buffer.data(), static_cast<int>(result), drainedAt).frames;
            if (static_cast<std::size_t>(result) < buffer.size()) {
                break;  // the read took all that was waiting
            }
        }
        if (ending) {
            break;
        }
        if (bytesCame) {
            phase.lineDrained();
            lastBytes = drainedAt;
        } else {
            freshness.looked(phase.position(), drainedAt);  // nothing had come by now
            if (drainedAt - lastBytes >= quietGap) {
                framesFound += offer(phase.lineQuiet(frame_.data()), freshness).frames;
            }
        }
        beat_->drained(beat);
        context_->liveness().beat(WatchedThread::main, drainedAt);
        // What the line brought counts from when it was taken in, so a reading thread that was
        // held up counts the frames that waited for it.
        if (bytesCame) {
            watch.bytesArrived(drainedAt);
        }
        if (phase.passedOver() != marksBefore || framesFound > 0) {
            watch.markSeen(drainedAt);
            freshness.marksArrived(drainedAt);
        }
        if (framesFound > 0) {
            if (!watch.streaming()) {
                // Values flow: the reason an earlier attempt failed no longer stands, and a run
                // that streams is news in the log whatever the last pass said.
                context_->setMessage("Configuration is complete");
                console::attemptChanged();
            }
            watch.frameTaken(drainedAt);
        }
        const SensorWatch::Verdict verdict =
            watchSilence ? watch.verdict(std::chrono::steady_clock::now()) : SensorWatch::Verdict::waiting;
        if (verdict == SensorWatch::Verdict::silent) {
            ending = failed(RunOutcome::Reason::sensorSilent,
                            "No frame from the sensor for " + std::to_string(options_.silenceLimitUs / 1000) + " ms");
        } else if (verdict == SensorWatch::Verdict::noFrames) {
            ending = failed(RunOutcome::Reason::noFrames, std::string("Bytes from the sensor but no ") + protocol_->name() +
                                                               " frame: check the sensor type and line speed");
        }
    }
    running_ = false;
    beat_->close();
    sender.join();
    if (controllerLost_) {
        return failed(RunOutcome::Reason::controllerLost, "Controller connection lost");
    }
    return *ending;
}

FramePhase::Found ProtocolParse::working(FramePhase& phase, FrameFreshness& freshness, const unsigned char* bytes,
                                         int length, std::chrono::steady_clock::time_point at) {
    // The search runs outside the lock; the lock covers only the copy the sender reads.
    const std::uint64_t passedOverBefore = phase.passedOver();
    const FramePhase::Found found = phase.scan(frame_.data(), bytes, length);
    freshness.looked(phase.position(), at);
    context_->diagnostics().framesPassedOver(phase.passedOver() - passedOverBefore);
    return offer(found, freshness);
}

FramePhase::Found ProtocolParse::offer(FramePhase::Found found, const FrameFreshness& freshness) {
    context_->diagnostics().framesFound(static_cast<std::uint32_t>(found.frames));
    if (!found.taken) {
        return found;
    }
    if (!decodesFinite(*protocol_, frame_.data())) {
        context_->diagnostics().frameNotFinite();  // the frame before stays, as with no frame
        found.taken = false;
        return found;
    }
    const auto arrivedAfter = freshness.arrivedAfter(found.end);
    std::lock_guard lock(mutex_);
    std::memcpy(frameBuffer_.get(), frame_.data(), static_cast<std::size_t>(protocol_->getBuffSize()));
    frameTaken_ = true;
    frameArrivedAfter_ = arrivedAfter;
    frameFreshFor_ = freshness.freshFor();
    return found;
}

void ProtocolParse::sendThreadFunction() {
    nameThisThread("halvornd-send");
    const ThreadPriority::Raised realtime = raisedBy(options_.priority);  // values leave on their beat
    const TimerSlack onTime(std::chrono::nanoseconds(1));
    lastProgress_ = std::chrono::steady_clock::now();
    const std::size_t frameSize = static_cast<std::size_t>(protocol_->getBuffSize());
    std::vector<unsigned char> frame(frameSize);
    std::uint64_t beat = 0;
    Liveness& liveness = context_->liveness();
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        liveness.beat(WatchedThread::sender, now);
        beat = beat_->after(beat, now);
        sleepUntil(beat_->at(beat));
        // A reading thread a little late is waited for, up to half a cycle, rather than an
        // older frame sent; one held up longer leaves the last frame to go out.
        beat_->awaitDrained(beat, beat_->at(beat) + beat_->period() / 2);
        if (!running_) {
            break;  // reading failed meanwhile: nothing more goes out
        }
        bool fresh = false;
        {
            std::lock_guard lock(mutex_);
            fresh = frameTaken_ && std::chrono::steady_clock::now() - frameArrivedAfter_ <= frameFreshFor_;
            std::copy_n(frameBuffer_.get(), frameSize, frame.begin());
        }
        // Until the sensor's first frame there is nothing it measured: zeros sent in its place
        // would read as no force at all to a controller pressing on something. And a frame the
        // sensor has not followed up in time is not sent again: the controller cannot tell a
        // frozen value from a steady force.
        if (fresh) {
            analysis(frame.data());
        }
    }
    liveness.rest(WatchedThread::sender);  // a pass without a run has no sender to watch
}

void ProtocolParse::analysis(const unsigned char* frame) {
    std::vector<double> values;
    protocol_->analysis(values, frame);
    context_->diagnostics().valuesDecoded(values);

    std::string lines;
    for (std::size_t i = 0; i < values.size(); ++i) {
        lines += "index: " + std::to_string(i) + " : " + console::formatDouble(values[i]) + "\n";
    }
    if (!lines.empty()) {
        console::printValueLines(lines);
    }
    if (inputRecipe_) {
        Rtsi::DataObject& item = (*inputRecipe_)[kInputItem];
        for (std::size_t i = 0; i < values.size() && i < 6; ++i) {
            item.set<double>(static_cast<int>(i), values[i]);
        }
    }
    if (!linkTakesValue()) {
        if (controllerLost_) {
            context_->diagnostics().sendAttempted(false, values);  // the value that found the link gone
        }
        return;
    }
    const Rtsi::Outcome sent = rtsi_->sendInputData(inputRecipe_);
    if (sent) {
        sentAt(std::chrono::steady_clock::now());
    }
    context_->diagnostics().sendAttempted(sent.ok(), values);
    if (!sent && Rtsi::linkBroken(sent.error())) {
        // The controller closed or broke the connection, which never comes back by itself:
        // end this run so the next pass connects anew instead of streaming into nothing.
        rtsi_->dropUnsentOnClose();
        controllerLost_ = true;
        running_ = false;
    }
}

bool ProtocolParse::linkTakesValue() {
    // Only the latest value matters to a force controller, and it must not arrive late. A value
    // is dropped while an earlier one has not even left the socket (the controller's window or
    // the network holds the stream back: it would queue behind and arrive late, in a burst),
    // and while the oldest value in flight has gone unacknowledged for longer than the
    // in-flight age limit (the path is losing packages: what goes now would arrive after the
    // retransmissions). Values in flight are no reason to wait otherwise: a controller that
    // reads once per control cycle acknowledges only then, and still gets every value.
    const auto now = std::chrono::steady_clock::now();
    const int unacknowledged = rtsi_->unacknowledgedBytes();
    const int unsent = rtsi_->unsentBytes();
    // A closed or reset connection keeps its last bytes counted as unacknowledged: ask the
    // connection itself, so that a controller that went away ends the run at once.
    const bool gone = unacknowledged < 0 || unsent < 0 ||
                      (unacknowledged > 0 && rtsi_->state() == Rtsi::Disconnected);
    const std::uint64_t acknowledged = rtsi_->bytesSent() - static_cast<std::uint64_t>(std::max(0, unacknowledged));
    if (unacknowledged == 0 || acknowledged != acknowledged_) {
        acknowledged_ = acknowledged;
        lastProgress_ = now;
    }
    while (!inFlight_.empty() && inFlight_.front().end <= acknowledged) {
        inFlight_.pop_front();
    }
    if (gone || now - lastProgress_ >= std::chrono::milliseconds(options_.stallLimitMs)) {
        // Gone, or nothing taken for the stall limit: end the run, and reset the connection so
        // that what is queued is never delivered.
        rtsi_->dropUnsentOnClose();
        controllerLost_ = true;
        running_ = false;
        return false;
    }
    if (unsent > 0) {
        return false;
    }
    return inFlight_.empty() || now - inFlight_.front().sentAt <= std::chrono::milliseconds(options_.inFlightAgeLimitMs);
}

void ProtocolParse::sentAt(std::chrono::steady_clock::time_point when) {
    inFlight_.push_back({rtsi_->bytesSent(), when});
}
