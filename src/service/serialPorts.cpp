/*
 * Finds the terminal names that have a device behind them. serialPortNames takes candidate paths
 * from ScanDevice, accepts symbolic links at once, looks up the driver of the others and, for
 * serial8250, also the UART type, then sorts the names with naturalLess. ttyClassDir is joined to
 * each name as plain text, so it must end in a slash.
 */
#include "service/serialPorts.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <sys/stat.h>

#include "core/scanDevice.h"

namespace {

std::string nameOf(const std::string& path) {
    // A path without a slash comes back whole, because npos + 1 is 0.
    return path.substr(path.find_last_of('/') + 1);
}

// The UART type that the serial core shows for an 8250 port; 0 when no UART answered.
int uartTypeShown(const std::string& ttyDir) {
    std::ifstream file(ttyDir + "/type");
    int type = 0;
    file >> type;
    // A missing file or text that is no number fails the stream and counts as 0.
    return file ? type : 0;
}

// "ttyS10" after "ttyS2": letters compared as text, digit runs as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) {
                ++endA;
            }
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) {
                ++endB;
            }
            const std::string numberA = a.substr(i, endA - i);
            const std::string numberB = b.substr(j, endB - j);
            // The shorter run is taken as the smaller number, 2 before 10, and runs of equal
            // length compare as text. Nothing is converted, so long runs cannot overflow.
            if (numberA.size() != numberB.size()) {
                return numberA.size() < numberB.size();
            }
            if (numberA != numberB) {
                return numberA < numberB;
            }
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j]) {
                return a[i] < b[j];
            }
            ++i;
            ++j;
        }
    }
    // One name is used up here, and the one with less left goes first. Equal names give false, as
    // std::sort requires.
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<std::string> serialPortNames(const std::string& devDir, const std::string& ttyClassDir) {
    ScanDevice scan(devDir);
    std::vector<std::string> names;
    for (const std::string& path : scan.getAllComList()) {
        const std::string name = nameOf(path);
        struct stat info {};
        // lstat looks at the link itself; stat would follow it and S_ISLNK would never hold. A
        // name that has gone since the scan is skipped.
        if (lstat(path.c_str(), &info) != 0) {
            continue;
        }
        bool isPort = S_ISLNK(info.st_mode);
        if (!isPort) {
            const std::string ttyDir = ttyClassDir + name;
            const std::string driver = scan.get_driver(ttyDir);
            isPort = !driver.empty() && (driver != "serial8250" || uartTypeShown(ttyDir) != 0);
        }
        if (isPort) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}
