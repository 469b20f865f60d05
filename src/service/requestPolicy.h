#pragma once

#include <string>
#include <string_view>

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

// Whether a Host value (host[:port]) names this machine so that no other site's name can
// stand for it (against DNS rebinding): an IP address, localhost, or the machine's own name
// (also with ".local", its name on the local link).
bool hostIsOwn(std::string_view host, std::string_view machineName);

// Whether a request that carries an Origin may be served: the origin must be the one it was
// sent to ("http://" + host), and that host one of this machine's (hostIsOwn).
bool originAllowed(std::string_view origin, std::string_view host, std::string_view machineName);

// Whether a call's Content-Type is XML: text/xml or application/xml with any parameters. A
// browser sends no other type across sites without asking first, so a page elsewhere cannot
// post a call unasked. A call without the field is taken: no browser sends one without
// Origin, and older clients may leave it out.
bool isXmlMediaType(std::string_view contentType);

// This machine's name (gethostname), asked anew each time since it may change.
std::string localMachineName();
