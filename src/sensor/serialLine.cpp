#include "sensor/serialLine.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/console.h"
#include "sensor/device.h"
#include "sensor/protocol.h"

Result<SerialLine, RunOutcome> SerialLine::open(const std::string& path, const Protocol& protocol) {
    using Reason = RunOutcome::Reason;
    // Non-blocking, as serial programs open a line: on a UART whose line is not yet set to
    // ignore the modem lines (CLOCAL) and has no carrier wired, a blocking open waits for ever.
    // The line's set-up sets CLOCAL; the read loop reads without waiting anyway.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        console::printLine("Error opening " + console::escaped(path) + ": " + error);
        return RunOutcome::of(Reason::deviceNotOpened, "Error opening : " + path + " " + error);
    }
    SerialLine line(fd);
    if (::isatty(fd) == 0) {
        // A regular file, a fifo or another kind of device where a serial line was named:
        // nothing is written to it, and the front end is told so.
        const std::string error = std::strerror(errno);
        return RunOutcome::printed(Reason::notASerialLine, "Not a serial line : " + path + " (" + error + ")");
    }
    Device device;
    if (!device.setInterfaceAttribs(fd, protocol.getBaudRate(), protocol.getParity())) {
        return RunOutcome::of(Reason::lineNotSetUp, "Serial line not set up : " + path);
    }
    device.setLowLatency(fd);  // where the driver has no such mode, the line works as it is
    unsigned char command[16] = {};
    int commandLength = 0;
    protocol.getCommands(command, commandLength);

    if (::tcflush(fd, TCIOFLUSH) == -1 || ::ioctl(fd, TCFLSH, TCIOFLUSH) == -1) {
        console::printError("Error flushing serial port");
        return RunOutcome::of(Reason::flushFailed, "Error flushing serial port : " + path);
    }
    if (commandLength > 0) {
        const ssize_t written = ::write(fd, command, static_cast<std::size_t>(commandLength));
        console::printLine("write length: " + std::to_string(written));
    }
    // The read loop looks at the line once per cycle and takes what is there: a read must not
    // wait for bytes.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return line;
}

SerialLine::~SerialLine() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ssize_t SerialLine::read(unsigned char* into, std::size_t size) const { return ::read(fd_, into, size); }
