#include "sensor/protocolParse.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/dataContext.h"
#include "sensor/device.h"
#include "sensor/frameTakenProbe.h"
#include "sensor/protocol.h"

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
    rtsi_ = std::make_unique<Rtsi>();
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
    rtsi_->sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage);
    rtsi_->start();
    console::printLine("Connect !");
    context_->diagnostics().controllerLinkUp();
    device_ = std::make_unique<Device>();
}

ProtocolParse::~ProtocolParse() = default;

int ProtocolParse::start() {
    if (!device_) {
        // The controller link was not set up; the status message already says why.
        return -1;
    }
    const std::string path = context_->getPortName();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        console::printLine("Error opening " + path + ": " + error);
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
    std::thread sender(&ProtocolParse::sendThreadFunction, this);
    context_->diagnostics().sensorOpened();

    const std::size_t chunkSize = 2 * static_cast<std::size_t>(protocol_->getBuffSize());
    std::vector<unsigned char> chunk(chunkSize);
    std::size_t fill = 0;
    int failedReads = 0;
    while (failedReads < options_.maxFailedReads && !controllerLost_) {
        unsigned char byte = 0;
        const ssize_t result = ::read(fd, &byte, 1);
        if (result <= 0) {
            // On this blocking line a read returns 0 only once the device has hung up (an
            // unplugged adapter): every later read returns 0 at once, so it counts as failed.
            const std::string error = result < 0 ? std::strerror(errno) : "device hung up";
            ++failedReads;
            context_->diagnostics().readFailed();
            running_ = false;
            console::printLine("Error from read: " + std::to_string(result) + ": " + error);
            context_->setMessage("Error from read: " + std::to_string(result));
            continue;
        }
        context_->diagnostics().bytesRead(result);
        if (fill < chunkSize) {
            chunk[fill] = byte;
        }
        if (++fill >= chunkSize) {
            working(chunk.data(), static_cast<int>(chunkSize));
            fill = 0;
        }
    }
    sender.join();
    if (controllerLost_) {
        reportFailure(context_, "Controller connection lost");
    }
    return -1;
}

void ProtocolParse::working(const unsigned char* chunk, int length) {
    std::lock_guard lock(mutex_);
    const FrameTakenProbe probe(frameBuffer_.get(), protocol_->getBuffSize(), context_->diagnostics());
    protocol_->scanData(frameBuffer_.get(), chunk, length);
}

void ProtocolParse::sendThreadFunction() {
    const std::size_t frameSize = static_cast<std::size_t>(protocol_->getBuffSize());
    std::vector<unsigned char> frame(frameSize);
    while (running_) {
        {
            std::lock_guard lock(mutex_);
            std::copy_n(frameBuffer_.get(), frameSize, frame.begin());
        }
        analysis(frame.data());
        ::usleep(options_.senderPeriodUs);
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
        console::printLines(lines);
    }
    if (inputRecipe_) {
        Rtsi::DataObject& item = (*inputRecipe_)[kInputItem];
        for (std::size_t i = 0; i < values.size() && i < 6; ++i) {
            item.set<double>(static_cast<int>(i), values[i]);
        }
    }
    boost::system::error_code error;
    const bool sent = rtsi_->sendInputData(inputRecipe_, &error);
    context_->diagnostics().sendAttempted(sent, values);
    if (!sent && error) {
        // The controller closed or broke the connection, which never comes back by itself:
        // end this run so the next pass connects anew instead of streaming into nothing.
        controllerLost_ = true;
        running_ = false;
    }
}
