/*
 * Finds tty entries in a device directory by name alone, and names the driver behind one tty by
 * following links in a directory the caller gives. The two lookups share no state, and both answer
 * a failure with an empty result.
 */
#include "core/scanDevice.h"

#include <cstdio>
#include <utility>

#include <dirent.h>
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

ScanDevice::ScanDevice(std::string devDir) : devDir_(std::move(devDir))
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
            // Joined without a separator, so devDir_ must end in a slash: "/dev" and "ttyS0" would
            // give "/devttyS0".
            result.push_back(devDir_ + name);
        }
    }
    closedir(dir);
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
    // readlink writes no terminating zero; the zeroed buffer and the byte held back supply it.
    const ssize_t length = readlink((deviceLink + "/driver").c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        return "";
    }
    return lastComponent(target);
}
