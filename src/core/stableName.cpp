/*
 * Turns a configured link path into the listed device it points to. The path is checked as text
 * first, then one link is read, and the result must match a list entry exactly; each failure gives
 * nullopt.
 */
#include "core/stableName.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

std::optional<std::string> resolveStableName(const std::string& configuredPath, const std::list<std::string>& devices,
                                             const std::string& devDir) {
    namespace fs = std::filesystem;
    const std::string root = (fs::path(devDir) / "serial").lexically_normal().string() + "/";
    // Judged by the path as written out: "serial/../ttyS0" is no stable name.
    const fs::path link = fs::path(configuredPath).lexically_normal();
    if (!link.string().starts_with(root) || !link.has_filename()) {
        return std::nullopt;
    }
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    // A completely filled buffer may hold a cut-off target, so it is refused too.
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) {
        return std::nullopt;  // gone (the adapter is unplugged), or not a link
    }
    fs::path device(std::string(target, static_cast<std::size_t>(length)));
    if (device.is_relative()) {
        // For example, /dev/serial/by-id/x with target ../../ttyUSB0 becomes /dev/ttyUSB0 once
        // normalized.
        device = link.parent_path() / device;
    }
    const std::string resolved = device.lexically_normal().string();
    if (std::find(devices.begin(), devices.end(), resolved) == devices.end()) {
        return std::nullopt;
    }
    return resolved;
}
