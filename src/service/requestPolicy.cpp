/*
 * Judges from the text of a request's fields whether the service should answer it, and takes
 * targets and host names apart for that. An absolute target's authority, found by splitTarget,
 * stands in for the Host value that hostIsOwn and originAllowed are given. originAllowed rests on
 * hostIsOwn: an origin equal to its host proves nothing while the host may be a foreign name. No
 * function keeps state, and apart from localMachineName they work on their arguments alone.
 */
#include "service/requestPolicy.h"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char past 0x7F may have.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool allDigits(std::string_view text) {
    // Empty text does not count as digits, so a Host such as "robot:" with no port number is
    // refused.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "host:80" and "host" are the same place for http.
std::string withoutDefaultPort(std::string text) {
    if (text.ends_with(":80")) {
        text.resize(text.size() - 3);
    }
    return text;
}

}  // namespace

RequestTarget splitTarget(std::string_view target) {
    RequestTarget split;
    const std::string scheme = lowered(target.substr(0, std::min<std::size_t>(target.size(), 8)));
    if (scheme.starts_with("http://") || scheme.starts_with("https://")) {
        const std::size_t hostStart = target.find("//") + 2;
        const std::size_t pathStart = target.find_first_of("/?#", hostStart);
        // With no path, pathStart is npos and the length is far too large; substr cuts it at the
        // end of the target.
        split.authority = std::string(target.substr(hostStart, pathStart - hostStart));
        target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    }
    split.path = std::string(target.substr(0, target.find_first_of("?#")));
    if (split.path.empty() || (split.path[0] != '/' && split.path != "*")) {
        split.path.insert(split.path.begin(), '/');
    }
    return split;
}

bool hostIsOwn(std::string_view host, const OwnNames& names) {
    std::string name;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest[0] == ':' && allDigits(rest.substr(1)))) {
            return false;
        }
        in6_addr address{};
        // Any well-formed address will do, this machine's or not: a literal address needs no name
        // lookup, so no foreign name can be behind it.
        return inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), &address) == 1;
    }
    // An IPv6 address counts only in brackets: a bare "::1" is split into the host ":" and the
    // port 1.
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        if (!allDigits(host.substr(colon + 1))) {
            return false;
        }
        host = host.substr(0, colon);
    }
    name = lowered(host);
    if (name.ends_with('.')) {
        name.pop_back();  // the fully qualified form of the same name
    }
    in_addr address{};
    if (inet_pton(AF_INET, name.c_str(), &address) == 1) {
        return true;
    }
    if (name == "localhost" || name.ends_with(".localhost")) {
        return true;  // browsers resolve these to the loopback themselves
    }
    const std::string machine = lowered(names.machine);
    // An empty machine name, which localMachineName gives on failure, must not match an empty host
    // or ".local".
    if (!machine.empty() && (name == machine || name == machine + ".local")) {
        return true;
    }
    return std::any_of(names.further.begin(), names.further.end(),
                       [&](const std::string& further) { return name == lowered(further); });
}

bool originAllowed(std::string_view origin, std::string_view host, const OwnNames& names) {
    if (host.empty() || !hostIsOwn(host, names)) {
        return false;
    }
    return withoutDefaultPort(lowered(trimmed(origin))) == withoutDefaultPort("http://" + lowered(host));
}

bool isXmlMediaType(std::string_view contentType) {
    const std::string type = lowered(trimmed(contentType.substr(0, contentType.find(';'))));
    // An empty type passes only when the whole field is blank; "; charset=utf-8" has parameters
    // but no type and is refused.
    return type.empty() ? trimmed(contentType).empty() : type == "text/xml" || type == "application/xml";
}

bool madeByBrowser(const BrowserMarks& marks) {
    return marks.origin || marks.fetchMetadata || marks.acceptLanguage || marks.userAgent.starts_with("Mozilla/");
}

std::string hostNameOption(std::string_view text) {
    std::string name = lowered(text);
    if (name.ends_with('.')) {
        name.pop_back();
    }
    // The emptiness test must stay first, since front() on an empty string is undefined. 253 is
    // the longest a DNS name can be in text form.
    const bool valid = !name.empty() && name.size() <= 253 && name.front() != '.' && name.front() != '-' &&
                       std::all_of(name.begin(), name.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '-' || c == '.';
                       });
    return valid ? name : std::string();
}

std::string localMachineName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is not offered to gethostname and stays zero, so even a name cut short is
    // terminated.
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}
