/*
 * Turns the text of resolv.conf and of a hosts file into the values a lookup works with, and a
 * host name into the list of names to ask for. Both parsers go through the text line by line and
 * word by word, and let lines they cannot use pass without an error. The words are views into the
 * caller's text, and whatever goes into a result is copied, so the text may go away afterwards.
 * numericAddress decides for both parsers whether an address field counts. Nothing is kept between
 * calls; parseResolvConf has to run before candidateNames, which needs its search domains and
 * ndots.
 */
#include "rtsi/resolverConfig.h"

#include <algorithm>
#include <charconv>

#include <arpa/inet.h>

using boost::asio::ip::address;

namespace {

constexpr std::size_t kMaxNameservers = 3;  // as the C library: further ones are never asked
constexpr std::size_t kMaxSearchDomains = 6;
constexpr int kMaxNdots = 15;
constexpr int kMaxTimeoutS = 30;
constexpr int kMaxAttempts = 5;

// A carriage return counts as blank, so a file with CRLF line ends does not leave one stuck to the
// last word of a line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words are never empty, which lets callers look at w[0] unchecked, and they point into
// `line`.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && !isBlank(line[at])) {
            ++at;
        }
        if (at > start) {
            found.push_back(line.substr(start, at - start));
        }
    }
    return found;
}

template <typename Each>
void forEachLine(std::string_view text, Each each) {
    while (!text.empty()) {
        // A last line without a newline still counts: for "a\nb" the second search finds nothing
        // and is cut to the size, 1. The removal below is bounded too, as a view must not be
        // shortened by more than it holds.
        const std::size_t end = std::min(text.find('\n'), text.size());
        each(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// Folds ASCII letters only, so the result does not depend on the locale. The sizes are compared
// first because std::equal reads as many characters of `b` as `a` has.
bool sameName(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// "timeout:3" gives 3 within its bounds; anything else leaves the value as it was.
void option(std::string_view word, std::string_view name, int low, int high, int& value) {
    if (!word.starts_with(name) || word.size() <= name.size() || word[name.size()] != ':') {
        return;
    }
    int parsed = 0;
    const std::string_view digits = word.substr(name.size() + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // Digits must fill the rest of the word: "timeout:3s" and a number too large for an int change
    // nothing. A number out of bounds is moved to the nearest one, so "timeout:99" gives 30 and
    // "timeout:0" gives 1.
    if (error == std::errc() && end == digits.data() + digits.size()) {
        value = std::clamp(parsed, low, high);
    }
}

}  // namespace

ResolverConfig parseResolvConf(std::string_view text) {
    ResolverConfig config;
    forEachLine(text, [&config](std::string_view line) {
        std::vector<std::string_view> found = words(line);
        // Words from a comment sign on are a comment.
        const auto comment = std::find_if(found.begin(), found.end(),
                                          [](std::string_view w) { return w[0] == '#' || w[0] == ';'; });
        found.erase(comment, found.end());
        // A keyword without a value is skipped, so a bare "search" does not empty an earlier list.
        if (found.size() < 2) {
            return;
        }
        const std::string_view keyword = found[0];
        if (keyword == "nameserver") {
            // Only addresses that parse take up one of the places; an unreadable one does not push
            // out a later server.
            if (const auto server = numericAddress(found[1]); server && config.nameservers.size() < kMaxNameservers) {
                config.nameservers.push_back(*server);
            }
        } else if (keyword == "domain" || keyword == "search") {
            // Cleared on each such line, so the last line replaces the earlier ones instead of
            // adding to them.
            config.search.clear();
            for (std::size_t i = 1; i < found.size() && config.search.size() < kMaxSearchDomains; ++i) {
                std::string_view domain = found[i];
                if (domain.ends_with('.')) {
                    domain.remove_suffix(1);
                }
                // A domain of "." is empty once its dot is gone; kept, it would make
                // candidateNames repeat the name with a dot at its end.
                if (!domain.empty()) {
                    config.search.emplace_back(domain);
                }
            }
        } else if (keyword == "options") {
            for (std::size_t i = 1; i < found.size(); ++i) {
                option(found[i], "ndots", 0, kMaxNdots, config.ndots);
                option(found[i], "timeout", 1, kMaxTimeoutS, config.timeoutS);
                option(found[i], "attempts", 1, kMaxAttempts, config.attempts);
            }
        }
    });
    if (config.nameservers.empty()) {
        config.nameservers.push_back(boost::asio::ip::address_v4::loopback());  // as the C library
    }
    return config;
}

std::vector<address> hostsFileAddresses(std::string_view text, std::string_view name) {
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    std::vector<address> found;
    forEachLine(text, [&](std::string_view line) {
        // Here a '#' starts a comment even inside a word, unlike in parseResolvConf, where it must
        // begin one. Without a '#', find gives npos and the whole line stays.
        const std::vector<std::string_view> fields = words(line.substr(0, line.find('#')));
        if (fields.size() < 2) {
            return;
        }
        const std::optional<address> entry = numericAddress(fields[0]);
        // The first field is the address, and each later one a name for it. An address already
        // found is not added again, however many lines repeat it.
        if (entry && std::any_of(fields.begin() + 1, fields.end(), [&](std::string_view n) { return sameName(n, name); }) &&
            std::find(found.begin(), found.end(), *entry) == found.end()) {
            found.push_back(*entry);
        }
    });
    return found;
}

std::vector<std::string> candidateNames(std::string_view name, const ResolverConfig& config) {
    if (name.ends_with('.')) {
        return {std::string(name.substr(0, name.size() - 1))};  // whole as it is
    }
    // With ndots 1 and the search domain "lab.example", "robot" gives "robot.lab.example", then
    // "robot"; "robot.site" has a dot and gives "robot.site" first, then "robot.site.lab.example".
    const bool asItIsFirst = std::count(name.begin(), name.end(), '.') >= config.ndots;
    std::vector<std::string> names;
    if (asItIsFirst) {
        names.emplace_back(name);
    }
    for (const std::string& domain : config.search) {
        names.push_back(std::string(name) + "." + domain);
    }
    if (!asItIsFirst) {
        names.emplace_back(name);
    }
    return names;
}

std::optional<address> numericAddress(std::string_view host) {
    if (host.empty() || std::any_of(host.begin(), host.end(), [](char c) { return c <= ' ' || c == 0x7F; })) {
        return std::nullopt;
    }
    const std::string text(host);
    in_addr v4{};
    if (::inet_aton(text.c_str(), &v4) != 0) {
        // inet_aton leaves the address in network order, while address_v4 takes its number in host
        // order.
        return boost::asio::ip::address_v4(ntohl(v4.s_addr));
    }
    boost::system::error_code error;
    const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(text, error);  // with a %scope
    if (error) {
        return std::nullopt;
    }
    return address(v6);
}
