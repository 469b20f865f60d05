#pragma once

#include <list>
#include <string>

// Lists the serial devices of the system as device paths. Holds only the directory it reads,
// which tests point at a tree of their own; every call is independent of the ones before.
class ScanDevice {
public:
    explicit ScanDevice(std::string devDir = "/dev/");

    // devDir + name for every entry of devDir whose name contains "tty" (hidden ones skipped),
    // in the directory's order. Empty, with a perror line, when devDir cannot be opened.
    std::list<std::string> getAllComList();
    // The last component of the target of <ttyDir>/device/driver, or "" when ttyDir has no
    // device link or the driver link cannot be read.
    std::string get_driver(const std::string& ttyDir);

private:
    const std::string devDir_;
};
