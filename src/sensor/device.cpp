#include "sensor/device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <linux/serial.h>
#include <sys/ioctl.h>

#include "log/console.h"

namespace {

// Prints "<what>: <system error text>" for the current errno, and gives it as the failure.
Failure printError(const char* what)
{
    Failure failure{std::string(what) + ": " + std::strerror(errno)};
    console::printLine(failure.text);
    return failure;
}

}  // namespace

void applyLineSettings(termios& attributes, speed_t speed, int parity)
{
    // Results not examined: B0 and every speed code a protocol reports are accepted.
    cfsetospeed(&attributes, speed);
    cfsetispeed(&attributes, speed);

    attributes.c_cflag |= CLOCAL | CREAD;
    attributes.c_cflag &= ~CSIZE;
    attributes.c_cflag |= CS8;
    switch (parity) {
    case 0:
        // PARODD stays as it was: it means nothing without PARENB.
        attributes.c_cflag &= ~PARENB;
        break;
    case 1:
        attributes.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        attributes.c_cflag |= PARENB;
        attributes.c_cflag &= ~PARODD;
        break;
    default:
        break;
    }
    attributes.c_cflag &= ~CSTOPB;
    attributes.c_cflag &= ~CRTSCTS;

    attributes.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    attributes.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    attributes.c_oflag &= ~OPOST;

    // With a minimum of one byte the inter-byte timer never comes into play.
    attributes.c_cc[VMIN] = 1;
    attributes.c_cc[VTIME] = 1;
}

Done Device::setInterfaceAttribs(int fd, int speed, int parity)
{
    termios attributes{};
    if (tcgetattr(fd, &attributes) < 0) {
        return printError("Error from tcgetattr");
    }
    applyLineSettings(attributes, static_cast<speed_t>(speed), parity);
    if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
        return printError("Error from tcsetattr");
    }
    return {};
}

bool Device::setLowLatency(int fd)
{
    serial_struct info {};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0) {
        return false;
    }
    if ((info.flags & ASYNC_LOW_LATENCY) != 0) {
        return true;
    }
    // Everything else is written back as read: a user may change only these flags.
    info.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &info) == 0;
}
