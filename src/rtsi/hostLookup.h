#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "log/result.h"
#include "rtsi/resolverConfig.h"

// The controller's host as addresses, without the C library's resolver: a statically linked
// daemon has no name service modules to load, and getaddrinfo takes no deadline (a site whose
// name servers swallow queries held it for about a minute). A numeric address is taken as it
// is; a name is looked for in the hosts file, then asked of the name servers that resolv.conf
// names, over DNS (UDP; TCP for an answer that did not fit), all within one deadline.

struct HostLookupOptions {
    std::string resolvConf = "/etc/resolv.conf";
    std::string hosts = "/etc/hosts";
    // For the whole lookup, whatever resolv.conf asks for; then the connection fails.
    int deadlineMs = 10000;
    unsigned short dnsPort = 53;  // tests ask a name server of their own
};

// The addresses, IPv4 first; or why there are none: host_not_found, no_data,
// host_not_found_try_again (the servers failed) or timed_out (no answer within the deadline).
using LookupResult = Result<std::vector<boost::asio::ip::address>, boost::system::error_code>;

// The lookup on the calling thread; nothing waits beyond `deadline`.
LookupResult lookUpHost(const std::string& host, const HostLookupOptions& options,
                        std::chrono::steady_clock::time_point deadline);

// The lookup on a thread of its own, so that a caller whose progress is watched goes on
// showing it: `whileWaiting` is called about every quarter of a second until the answer is
// there, within the options' deadline. A numeric address takes no thread and no time.
LookupResult lookUpOutside(const std::string& host, const HostLookupOptions& options,
                           const std::function<void()>& whileWaiting);
