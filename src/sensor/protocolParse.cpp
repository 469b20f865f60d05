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

#include "core/console.h"
#include "core/dataContext.h"
#include "rtsi/DataRecipe.h"
#include "sensor/chunkReader.h"
#include "sensor/device.h"
#include "sensor/finiteValues.h"
#include "sensor/framePhase.h"
#include "sensor/protocol.h"
#include "sensor/sendBeat.h"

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
    if (recipe->has_in_use()) {
        return "Controller input external_force_torque is in use";
    }
    if (recipe->has_not_found()) {
        return "Controller input external_force_torque not found";
    }
    if ((*recipe)[kInputItem].type.empty()) {
        return "Controller input subscription failed";  // a reply too short to carry a type
    }
    return nullptr;
}

// How many chunks one read may fill: about a page, so a backlog (a reading thread held up)
// comes in with a few calls. A line without frames reads into a small scratch.
std::size_t chunksPerRead(int frameSize) {
    const std::size_t chunk = 2 * static_cast<std::size_t>(frameSize > 0 ? frameSize : 1);
    return std::max<std::size_t>(1, 4096 / chunk);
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

void reportFailure(DataContext* context, const std::string& text) {
    console::printLine(text);
    context->setMessage(text);
}

}  // namespace

ProtocolParse::ProtocolParse(DataContext* context, EngineOptions options)
    : protocol_(context->getProtocol()),
      frameBuffer_(std::make_unique<unsigned char[]>(static_cast<std::size_t>(protocol_->getBuffSize()))),
      context_(context),
      options_(options) {
    console::printLine("Connect ProtocolParse");
    rtsi_ = std::make_unique<Rtsi>(options_.link);
    if (!rtsi_->connect(context_->getRtsiHost(), options_.rtsiPort, nullptr)) {
        reportFailure(context_, "Connect fail");
        return;
    }
    if (!rtsi_->versionCheck()) {
        reportFailure(context_, "Version check fail");
        return;
    }
    boost::system::error_code subscribeError;
    inputRecipe_ = rtsi_->inputSubscribe(kInputItem, &subscribeError);
    if (!inputRecipe_ && subscribeError) {
        // The link broke during set-up (the controller closed it after the version check).
        // Without a recipe no value can ever be sent, and a broken link does not come back by
        // itself: end here, so that the next pass connects anew instead of reading the sensor
        // for nobody until it fails.
        reportFailure(context_, "Controller connection lost");
        return;
    }
    if (const char* refusal = inputRefusal(inputRecipe_)) {
        // The controller does not take the values (another client writes the input, or it has
        // no such input): streaming would only pretend to work. The next pass asks again, so
        // the engine streams once the other client has let go.
        inputRecipe_.reset();
        reportFailure(context_, refusal);
        return;
    }
    rtsi_->sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage);
    rtsi_->start();
    console::printLine("Connect !");
    context_->diagnostics().controllerLinkUp();
    device_ = std::make_unique<Device>();
}

ProtocolParse::~ProtocolParse() = default;

int ProtocolParse::start(const std::string& path) {
    if (!device_) {
        // The controller link was not set up; the status message already says why.
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        console::printLine("Error opening " + console::escaped(path) + ": " + error);
        context_->setMessage("Error opening : " + path + " " + error);
        return -1;
    }
    FdGuard closeOnReturn(fd);

    if (device_->setInterfaceAttribs(fd, protocol_->getBaudRate(), protocol_->getParity()) != 0) {
        return -1;
    }
    unsigned char command[16] = {};
    int commandLength = 0;
    protocol_->getCommands(command, commandLength);

    if (::tcflush(fd, TCIOFLUSH) == -1 || ::ioctl(fd, TCFLSH, TCIOFLUSH) == -1) {
        std::perror("Error flushing serial port");
        return 1;
    }
    if (commandLength > 0) {
        const ssize_t written = ::write(fd, command, static_cast<std::size_t>(commandLength));
        console::printLine("write length: " + std::to_string(written));
    }
    return readLoop(fd);
}

int ProtocolParse::readLoop(int fd) {
    // The loop looks at the line once per cycle and takes what is there: a read must not wait
    // for bytes. (The start command has been written already.)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto lead = std::chrono::microseconds(options_.drainLeadUs);
    const TimerSlack withinLead(lead - lead / 4);
    beat_ = std::make_unique<SendBeat>(std::chrono::steady_clock::now(),
                                       std::chrono::microseconds(options_.senderPeriodUs),
                                       lead);
    std::thread sender(&ProtocolParse::sendThreadFunction, this);
    context_->diagnostics().sensorOpened();

    const int frameSize = protocol_->getBuffSize();
    ChunkReader reader(2 * static_cast<std::size_t>(frameSize), chunksPerRead(frameSize));
    FramePhase phase(protocol_->frameMark());
    // A sensor that stops sending (powered off behind an adapter that stays, a broken data
    // wire, a wrong type or line speed) must not pass for one that streams: without a frame for
    // the silence limit the run ends, and the next pass sends the start command again. The null
    // protocol has no frames to wait for.
    const bool watchSilence = frameSize > 0 && options_.silenceLimitUs > 0;
    const auto silenceLimit = std::chrono::microseconds(options_.silenceLimitUs);
    auto lastFrame = std::chrono::steady_clock::now();
    std::uint64_t beat = 0;
    bool silent = false;
    bool retryAtOnce = false;
    int failedReads = 0;
    while (failedReads < options_.maxFailedReads && !controllerLost_) {
        if (!retryAtOnce) {
            // One look at the line per send cycle, just before the sender sends.
            beat = beat_->after(beat, std::chrono::steady_clock::now());
            sleepUntil(beat_->drainAt(beat));
        }
        retryAtOnce = false;
        // Every byte waiting, in one read per buffer full.
        for (;;) {
            const std::size_t room = reader.room();
            const ssize_t result = ::read(fd, reader.space(), room);
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;  // nothing waiting
            }
            if (result <= 0) {
                // A read returns 0 only once the device has hung up (an unplugged adapter):
                // every later read returns 0 at once, so it counts as failed, and the next
                // read follows at once as it always has.
                const std::string error = result < 0 ? std::strerror(errno) : "device hung up";
                ++failedReads;
                context_->diagnostics().readFailed();
                running_ = false;
                console::printLine("Error from read: " + std::to_string(result) + ": " + error);
                context_->setMessage("Error from read: " + std::to_string(result));
                retryAtOnce = true;
                break;
            }
            context_->diagnostics().bytesRead(result);
            reader.received(static_cast<std::size_t>(result), [&](const unsigned char* chunk, int length) {
                if (working(phase, chunk, length)) {
                    lastFrame = std::chrono::steady_clock::now();
                }
            });
            if (static_cast<std::size_t>(result) < room) {
                break;  // the read took all that was waiting
            }
        }
        beat_->drained(beat);
        // Checked once the line has been taken in, so a reading thread that was held up
        // counts the frames that waited for it.
        if (watchSilence && std::chrono::steady_clock::now() - lastFrame >= silenceLimit) {
            silent = true;
            break;
        }
    }
    running_ = false;
    beat_->close();
    sender.join();
    if (controllerLost_) {
        reportFailure(context_, "Controller connection lost");
    } else if (silent) {
        reportFailure(context_, "No frame from the sensor for " +
                                    std::to_string(options_.silenceLimitUs / 1000) + " ms");
    }
    return -1;
}

bool ProtocolParse::working(FramePhase& phase, const unsigned char* chunk, int length) {
    // The search runs outside the lock; the lock covers only the copy the sender reads.
    unsigned char frame[FramePhase::kMaxFrame];
    const std::uint64_t passedOverBefore = phase.passedOver();
    const bool taken = phase.scan(frame, chunk, length);
    context_->diagnostics().framesPassedOver(phase.passedOver() - passedOverBefore);
    if (!taken) {
        return false;
    }
    if (!decodesFinite(*protocol_, frame)) {
        context_->diagnostics().frameNotFinite();  // the frame before stays, as with no frame
        return false;
    }
    context_->diagnostics().frameTaken();
    std::lock_guard lock(mutex_);
    std::memcpy(frameBuffer_.get(), frame, static_cast<std::size_t>(protocol_->getBuffSize()));
    return true;
}

void ProtocolParse::sendThreadFunction() {
    const TimerSlack onTime(std::chrono::nanoseconds(1));
    lastDrained_ = std::chrono::steady_clock::now();
    const std::size_t frameSize = static_cast<std::size_t>(protocol_->getBuffSize());
    std::vector<unsigned char> frame(frameSize);
    std::uint64_t beat = 0;
    while (running_) {
        beat = beat_->after(beat, std::chrono::steady_clock::now());
        sleepUntil(beat_->at(beat));
        // A reading thread a little late is waited for, up to half a cycle, rather than an
        // older frame sent; one held up longer leaves the last frame to go out.
        beat_->awaitDrained(beat, beat_->at(beat) + beat_->period() / 2);
        if (!running_) {
            break;  // reading failed meanwhile: nothing more goes out
        }
        {
            std::lock_guard lock(mutex_);
            std::copy_n(frameBuffer_.get(), frameSize, frame.begin());
        }
        analysis(frame.data());
    }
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
    boost::system::error_code error;
    const bool sent = rtsi_->sendInputData(inputRecipe_, &error);
    context_->diagnostics().sendAttempted(sent, values);
    if (!sent && error) {
        // The controller closed or broke the connection, which never comes back by itself:
        // end this run so the next pass connects anew instead of streaming into nothing.
        rtsi_->dropUnsentOnClose();
        controllerLost_ = true;
        running_ = false;
    }
}

bool ProtocolParse::linkTakesValue() {
    // Only the latest value matters to a force controller. A value handed to the kernel while
    // an earlier one is still unacknowledged would queue behind it and, after an outage,
    // arrive late in a burst; so at most one package is in flight and a value that cannot go
    // out now is dropped. The kernel still retransmits that one package: after a stall
    // shorter than the stall limit it arrives late, once.
    const auto now = std::chrono::steady_clock::now();
    const int unacknowledged = rtsi_->unacknowledgedBytes();
    if (unacknowledged == 0) {
        lastDrained_ = now;
        return true;
    }
    // A closed or reset connection keeps its last bytes counted as unacknowledged: ask the
    // connection itself, so that a controller that went away ends the run at once.
    const bool open = unacknowledged > 0 && rtsi_->state() != Rtsi::Disconnected;
    if (open && now - lastDrained_ < std::chrono::milliseconds(options_.stallLimitMs)) {
        return false;
    }
    // Gone, or nothing taken for the stall limit: end the run, and reset the connection so
    // that what is queued is never delivered.
    rtsi_->dropUnsentOnClose();
    controllerLost_ = true;
    running_ = false;
    return false;
}
