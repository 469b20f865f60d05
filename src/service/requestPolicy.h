#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the service takes from whom. Any web page that a browser on the robot's network opens
// can send requests to the service, so it keeps the standard defences of a service that
// browsers reach; clients that send no Origin (every XML-RPC library) meet none of them.

// A request target split up: "/RPC2?x" has the path "/RPC2"; an absolute target
// ("http://host:4664/RPC2", as proxies send) names its host too, which then counts as the
// request's host.
struct RequestTarget {
    std::string path;       // "/" for an absolute target without one; "*" for OPTIONS *
    std::string authority;  // host[:port] of an absolute target, else empty
};
RequestTarget splitTarget(std::string_view target);

// The names a browser may use for this machine: its own name (also with ".local", its name on
// the local link) and the further names the daemon was given (--allow-host).
struct OwnNames {
    std::string machine;
    std::vector<std::string> further;
};

// Whether a Host value (host[:port]) names this machine so that no other site's name can
// stand for it (against DNS rebinding): an IP address, localhost, or one of its own names.
bool hostIsOwn(std::string_view host, const OwnNames& names);

// Whether a request that carries an Origin may be served: the origin must be the one it was
// sent to ("http://" + host), and that host one of this machine's (hostIsOwn).
bool originAllowed(std::string_view origin, std::string_view host, const OwnNames& names);

// What a request carries that tells a browser made it. Origin and the fetch metadata
// (Sec-Fetch-Site, Sec-Fetch-Mode) come only to a secure origin or localhost: a page served by
// a rebound name over plain HTTP sends neither with a GET. But every browser sends
// Accept-Language with every request (a page may change its value, not leave it out) and a
// User-Agent that begins with "Mozilla/". XML-RPC libraries, curl and Prometheus send none of
// these.
struct BrowserMarks {
    bool origin = false;
    bool fetchMetadata = false;
    bool acceptLanguage = false;
    std::string_view userAgent;
};
bool madeByBrowser(const BrowserMarks& marks);

// A host name as --allow-host takes it: letters, digits, '-' and '.', not empty, no port;
// empty when the text is not one.
std::string hostNameOption(std::string_view text);

// Whether a call's Content-Type is XML: text/xml or application/xml with any parameters. A
// browser sends no other type across sites without asking first, so a page elsewhere cannot
// post a call unasked. A call without the field is taken: no browser sends one without
// Origin, and older clients may leave it out.
bool isXmlMediaType(std::string_view contentType);

// This machine's name (gethostname), asked anew each time since it may change.
std::string localMachineName();
