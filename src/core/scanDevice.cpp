#include "core/scanDevice.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/console.h"

namespace {

std::string lastComponent(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ScanDevice::ScanDevice(std::string devDir, std::string ttyClassDir)
    : devDir_(std::move(devDir)), ttyClassDir_(std::move(ttyClassDir))
{
}

std::list<std::string> ScanDevice::getAllComList()
{
    std::list<std::string> result;
    DIR* dir = opendir(devDir_.c_str());
    if (dir == nullptr) {
        console::printError("Open dir error...");
        return result;
    }
    // The entry's kind is not looked at: device nodes, links and directories all count.
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        if (name.find("tty") != std::string::npos) {
            result.push_back(devDir_ + name);
        }
    }
    closedir(dir);
    return result;
}

std::list<std::string> ScanDevice::getComList()
{
    std::list<std::string> result;
    std::list<std::string> candidates;
    dirent** entries = nullptr;
    int count = scandir(ttyClassDir_.c_str(), &entries, nullptr, nullptr);
    if (count < 0) {
        console::printError("scandir");
        count = 0;
    }
    for (int i = count - 1; i >= 0; --i) {
        const std::string name = entries[i]->d_name;
        if (name != "." && name != "..") {
            const std::string ttyDir = ttyClassDir_ + name;
            console::printLine(ttyDir);
            register_comport(result, candidates, ttyDir);
        }
        std::free(entries[i]);
    }
    std::free(entries);

    std::list<std::string> toProbe = candidates;
    probe_serial8250_comports(result, toProbe);
    return result;
}

std::string ScanDevice::get_driver(const std::string& ttyDir)
{
    const std::string deviceLink = ttyDir + "/device";
    struct stat info {};
    if (lstat(deviceLink.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return "";
    }
    char target[1024] = {};
    const ssize_t length = readlink((deviceLink + "/driver").c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        return "";
    }
    return lastComponent(target);
}

void ScanDevice::register_comport(std::list<std::string>& result, std::list<std::string>& candidates,
                                  const std::string& ttyDir)
{
    const std::string driver = get_driver(ttyDir);
    if (driver.empty()) {
        return;  // no device behind it, such as a virtual console
    }
    const std::string devicePath = devDir_ + lastComponent(ttyDir);
    if (driver == "serial8250") {
        candidates.push_back(devicePath);
    } else {
        result.push_back(devicePath);
    }
}

void ScanDevice::probe_serial8250_comports(std::list<std::string>& result, std::list<std::string>& candidates)
{
    // The 8250 driver registers its ports whether or not a UART sits behind them.
    for (const auto& devicePath : candidates) {
        const auto type = uartType(devicePath);
        if (type && *type != 0) {
            result.push_back(devicePath);
        }
    }
}

std::optional<int> ScanDevice::uartType(const std::string& devicePath)
{
    const int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    serial_struct info {};
    std::optional<int> type;
    if (ioctl(fd, TIOCGSERIAL, &info) == 0) {
        type = info.type;
    }
    close(fd);
    return type;
}
