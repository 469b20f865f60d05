#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

// What the system's resolver files say about finding a host, read as text (no file is opened
// here): resolv.conf's name servers, search domains and options, the hosts file's entries, and
// the names a lookup asks for in turn.

// What resolv.conf says, as far as a lookup of addresses needs it.
struct ResolverConfig {
    std::vector<boost::asio::ip::address> nameservers;  // at most three; 127.0.0.1 when it names none
    std::vector<std::string> search;                    // "search", or "domain"; the last one counts
    int ndots = 1;       // a name with fewer dots is tried with the search domains first
    int timeoutS = 5;    // for one server's answer
    int attempts = 2;    // rounds over all servers
};
ResolverConfig parseResolvConf(std::string_view text);

// The addresses the hosts file gives a name (any case), in the file's order.
std::vector<boost::asio::ip::address> hostsFileAddresses(std::string_view text, std::string_view name);

// The names to ask for, in order: the name as it is and with each search domain, the search
// domains first for a name with fewer dots than ndots; a name ending in a dot only as it is.
std::vector<std::string> candidateNames(std::string_view name, const ResolverConfig& config);

// A numeric address, as getaddrinfo reads one: IPv4 in any form inet_aton takes ("10.0.0.9",
// "127.1"), IPv6 with an optional "%scope". Nothing for a name.
std::optional<boost::asio::ip::address> numericAddress(std::string_view host);
