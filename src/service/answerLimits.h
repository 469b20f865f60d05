#pragma once

#include <cstddef>
#include <string>

// What the answer to one request may hold, so that no request costs the service's one thread
// more than a few milliseconds or the process more than a few megabytes.

// Packages of get_recent_values that the calls of one request may return together: one call
// returns at most this many (the caller goes on from `next`), and a system.multicall of many
// such calls shares them, its later calls refused with a fault.
class PackageAllowance {
public:
    static constexpr std::size_t kPerRequest = 1024;

    // The allowance of the request served on this thread while the object lives.
    explicit PackageAllowance(std::size_t packages = kPerRequest);
    ~PackageAllowance();
    PackageAllowance(const PackageAllowance&) = delete;
    PackageAllowance& operator=(const PackageAllowance&) = delete;

    // What the current request may still return; kPerRequest outside any request.
    static std::size_t available();
    static void use(std::size_t packages);
};

// The library echoes a method name or a value whole in a fault's text, and a caller may send
// kilobytes of one: a fault response whose text is longer than maxBytes is made again with the
// text cut there. Any other response is returned as it is.
std::string withShortFaultText(std::string response, std::size_t maxBytes = 200);
