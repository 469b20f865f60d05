#include "sensor/device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <linux/serial.h>
#include <sys/ioctl.h>

#include "log/console.h"

namespace {

// Prints "<what>: <system error text>" for the current errno.
void printError(const char* what)
{
    console::printLine(std::string(what) + ": " + std::strerror(errno));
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

void applyMinCount(termios& attributes, int minCount)
{
    attributes.c_cc[VMIN] = minCount != 0 ? 1 : 0;
    attributes.c_cc[VTIME] = 5;
}

int Device::setInterfaceAttribs(int fd, int speed, int parity)
{
    termios attributes{};
    if (tcgetattr(fd, &attributes) < 0) {
        printError("Error from tcgetattr");
        return -1;
    }
    applyLineSettings(attributes, static_cast<speed_t>(speed), parity);
    if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
        printError("Error from tcsetattr");
        return -1;
    }
    return 0;
}

void Device::setMinCount(int fd, int mcount)
{
    termios attributes{};
    if (tcgetattr(fd, &attributes) < 0) {
        printError("Error tcgetattr");
        return;
    }
    applyMinCount(attributes, mcount);
    if (tcsetattr(fd, TCSANOW, &attributes) < 0) {
        printError("Error tcsetattr");
    }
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
