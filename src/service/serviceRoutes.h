#pragma once

#include <functional>
#include <string>

#include "service/httpAnswer.h"
#include "service/httpRequest.h"

// What the service answers to each request it has read whole:
//   POST /RPC2 and POST /   an XML-RPC call (text/xml or application/xml; gzip or deflate
//                           bodies inflated first)
//   GET /                   the web console, and the files it loads
//   GET /metrics            the diagnostics in the Prometheus text format
//   OPTIONS                 the methods a path allows, and no permission for other sites
// A request carrying an Origin other than the one it was sent to is refused (403), and so is
// one carrying an Origin with a Host that is not this machine's (see requestPolicy.h).
class ServiceRoutes {
public:
    struct Sources {
        std::function<std::string(const std::string& callXml)> call;  // response XML
        std::function<std::string()> metrics;                         // exposition text
        std::function<std::string()> machineName;                     // see localMachineName
    };

    ServiceRoutes(Sources sources, HttpLimits limits);

    HttpAnswer operator()(const HttpRequest& request) const;

private:
    HttpAnswer call(const HttpRequest& request) const;

    const Sources sources_;
    const HttpLimits limits_;
};
