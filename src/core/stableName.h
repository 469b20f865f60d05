#pragma once

#include <list>
#include <optional>
#include <string>

// udev names every USB serial adapter by links under /dev/serial/ (by-id/..., by-path/...)
// that keep their names when the adapter comes back under another number. For a configured
// path that is such a link: the listed device it points to now, or nothing when it is no link
// under devDir + "serial/" or points anywhere but to a listed device. No other link is
// followed, and a link is followed one step, as udev makes them.
std::optional<std::string> resolveStableName(const std::string& configuredPath, const std::list<std::string>& devices,
                                             const std::string& devDir = "/dev/");
