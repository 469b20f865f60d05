#pragma once

#include <list>
#include <optional>
#include <string>

// Lists the serial devices of the system as device paths. Holds only the two directories it
// reads, which tests point at trees of their own; every call is independent of the ones before.
class ScanDevice {
public:
    explicit ScanDevice(std::string devDir = "/dev/", std::string ttyClassDir = "/sys/class/tty/");
    virtual ~ScanDevice() = default;

    // devDir + name for every entry of devDir whose name contains "tty" (hidden ones skipped),
    // in the directory's order. Empty, with a perror line, when devDir cannot be opened.
    std::list<std::string> getAllComList();
    // devDir + name of the terminals in the tty class directory that have a driver; ports of
    // the 8250 driver come after the others and only when a UART answers behind them.
    std::list<std::string> getComList();

    // The last component of the target of <ttyDir>/device/driver, or "" when ttyDir has no
    // device link or the driver link cannot be read.
    std::string get_driver(const std::string& ttyDir);
    // Files the terminal under result, or under candidates when its driver is serial8250.
    void register_comport(std::list<std::string>& result, std::list<std::string>& candidates,
                          const std::string& ttyDir);
    // Appends to result every candidate that can be opened and reports a UART type other than 0.
    void probe_serial8250_comports(std::list<std::string>& result, std::list<std::string>& candidates);

protected:
    // The UART type the device reports through TIOCGSERIAL (0: no UART), nothing when it cannot
    // be opened or does not answer. The only place that touches a device; tests replace it.
    virtual std::optional<int> uartType(const std::string& devicePath);

private:
    const std::string devDir_;
    const std::string ttyClassDir_;
};
