#pragma once

#include <string>
#include <vector>

// The serial ports a front end may pick from, by name without "/dev/", in natural order
// (ttyS2 before ttyS10): of the names under devDir that the acquisition pass looks at (names
// holding "tty"), those with a device behind them. That is a link (a udev or test link to a
// port), or a terminal that the tty class directory shows with a driver; an 8250 port counts
// only when sysfs reports a UART behind it. No port is opened, so nothing on a line notices.
std::vector<std::string> serialPortNames(const std::string& devDir = "/dev/",
                                         const std::string& ttyClassDir = "/sys/class/tty/");
