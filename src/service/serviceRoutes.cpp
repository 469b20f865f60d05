#include "service/serviceRoutes.h"

#include <algorithm>

#include "service/consoleFiles.h"
#include "service/contentCoding.h"
#include "service/requestPolicy.h"

namespace {

constexpr const char* kCallMethods = "POST, OPTIONS";
constexpr const char* kPageMethods = "GET, HEAD, POST, OPTIONS";  // "/": the console, and calls
constexpr const char* kReadMethods = "GET, HEAD, OPTIONS";

// The console's own files run in the browser with the least they need: nothing from elsewhere,
// never inside another site's frame (where a click could be steered), no inline script.
const std::pair<std::string, std::string> kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-cache"},
};

const EmbeddedFile* findFile(const std::string& path) {
    const auto files = consoleFiles();
    const auto found = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.path == path; });
    return found == files.end() ? nullptr : &*found;
}

HttpAnswer withAllow(HttpAnswer answer, const char* allow) {
    answer.headers.emplace_back("Allow", allow);
    return answer;
}

HttpAnswer noContent() {
    HttpAnswer answer;
    answer.status = 204;
    return answer;
}

HttpAnswer fileAnswer(const EmbeddedFile& file) {
    HttpAnswer answer;
    answer.contentType = std::string(file.contentType);
    answer.body = std::string(file.bytes);
    answer.headers.assign(std::begin(kPageHeaders), std::end(kPageHeaders));
    return answer;
}

}  // namespace

ServiceRoutes::ServiceRoutes(Sources sources, HttpLimits limits) : sources_(std::move(sources)), limits_(limits) {}

HttpAnswer ServiceRoutes::operator()(const HttpRequest& request) const {
    const RequestTarget target = splitTarget(request.target);
    const std::string& host = target.authority.empty() ? request.host : target.authority;
    if (auto refused = refusedBrowserRequest(request, host)) {
        return request.method == "OPTIONS" ? withAllow(std::move(*refused), kPageMethods) : *refused;
    }

    if (target.path == "*") {
        // "OPTIONS *": what the service as a whole allows; nothing else asks for "*".
        return withAllow(request.method == "OPTIONS" ? noContent() : errorAnswer(400), kPageMethods);
    }
    const bool isCallPath = target.path == "/RPC2";
    const bool isRoot = target.path == "/";
    const bool isMetrics = target.path == "/metrics";
    const EmbeddedFile* file = isRoot ? findFile("/") : findFile(target.path);
    if (!isCallPath && !isRoot && !isMetrics && file == nullptr) {
        return errorAnswer(404);
    }
    const char* allow = isCallPath ? kCallMethods : isRoot ? kPageMethods : kReadMethods;
    if (request.method == "OPTIONS") {
        // The methods, and no Access-Control-Allow-* field: a browser lets no other site send
        // what it asked to send.
        return withAllow(noContent(), allow);
    }
    if (request.method == "POST" && (isCallPath || isRoot)) {
        return call(request);
    }
    if ((request.method != "GET" && request.method != "HEAD") || isCallPath) {
        return withAllow(errorAnswer(405), allow);
    }
    if (isMetrics) {
        HttpAnswer answer;
        answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
        answer.body = sources_.metrics();
        answer.headers.emplace_back("Cache-Control", "no-store");
        return answer;
    }
    return fileAnswer(*file);
}

std::optional<HttpAnswer> ServiceRoutes::refusedBrowserRequest(const HttpRequest& request,
                                                               const std::string& host) const {
    if (!request.fromBrowser) {
        return std::nullopt;  // not a browser: a scraper or front end may use any name
    }
    const OwnNames names = sources_.ownNames();
    // A browser's request by another name may come from a page whose name was made to resolve
    // here (DNS rebinding), on any path: a plain GET of the metrics reads the robot's forces.
    if (!hostIsOwn(host, names)) {
        return errorAnswer(403, "a browser may reach this service only by an IP address, localhost, the machine's "
                                "own name or a name given to halvornd with --allow-host");
    }
    if (request.hasOrigin && !originAllowed(request.origin, host, names)) {
        return errorAnswer(403, "requests from web pages of other sites are not served");
    }
    return std::nullopt;
}

HttpAnswer ServiceRoutes::call(const HttpRequest& request) const {
    if (!isXmlMediaType(request.contentType)) {
        return errorAnswer(415, "an XML-RPC call is sent as text/xml");
    }
    std::string body = request.body;
    switch (decodeContent(request.contentEncoding, body, limits_.maxBodyBytes)) {
        case Decoded::Ok:
            break;
        case Decoded::TooLarge:
            return errorAnswer(413, "a call may hold at most " + std::to_string(limits_.maxBodyBytes) +
                                        " bytes, uncompressed");
        case Decoded::Corrupt:
            return errorAnswer(400, "the body is not what its Content-Encoding names");
        case Decoded::Unsupported: {
            HttpAnswer answer = errorAnswer(415, "content codings understood: gzip, deflate");
            answer.headers.emplace_back("Accept-Encoding", "gzip, deflate");
            return answer;
        }
    }
    HttpAnswer answer;
    answer.contentType = "text/xml; charset=utf-8";
    answer.body = sources_.call(body);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}
