#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/httpAnswer.h"
#include "service/httpRequest.h"
#include "service/requestPolicy.h"

// What the service answers to each request it has read whole:
//   POST /RPC2 and POST /   an XML-RPC call (text/xml or application/xml; gzip or deflate
//                           bodies inflated first)
//   GET /                   the web console, and the files it loads
//   GET /metrics            the diagnostics in the Prometheus text format
//   OPTIONS                 the methods a path allows, and no permission for other sites
// A request a browser made (see madeByBrowser) by a Host that is not one of this
// machine's names is refused (403) on every path, and so is one carrying an Origin other than
// the one it was sent to (see requestPolicy.h). Every answer says nosniff (httpAnswer.h).
class ServiceRoutes {
public:
    struct Sources {
        std::function<std::string(const std::string& callXml)> call;  // response XML
        std::function<std::string()> metrics;                         // exposition text
        std::function<OwnNames()> ownNames;                           // see localMachineName
    };

    ServiceRoutes(Sources sources, HttpLimits limits);

    HttpAnswer operator()(const HttpRequest& request) const;

private:
    HttpAnswer call(const HttpRequest& request) const;
    // The refusal of a request no web page may make here; nullopt when it may be served.
    std::optional<HttpAnswer> refusedBrowserRequest(const HttpRequest& request, const std::string& host) const;

    const Sources sources_;
    const HttpLimits limits_;
};
