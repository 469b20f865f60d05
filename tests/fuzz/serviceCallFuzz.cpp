// The service's request handling on arbitrary bytes, without a socket: the HTTP request reader
// on the bytes as received, and the call's XML through the guard and the registry of the
// methods. Whatever comes, the reader takes no more than the bytes and no body past the limit,
// and every call gets a whole method response (an answer or a fault).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/dataContext.h"
#include "../support/httpRead.h"
#include "service/httpRequest.h"
#include "service/xmlRpcServer.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const xmlrpc_c::registry& serviceRegistry() {
    static DataContext context;
    static const XmlRpcServer* server = [] {
        auto* host = new XmlRpcServer(0, &context);
        host->registerMethods();
        return host;
    }();
    return server->registry();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const HttpRead read = readHttpRequest(bytes, HttpLimits{});
    check(read.consumed <= size);
    if (read.state == HttpRequestReader::State::Complete) {
        check(read.request.body.size() <= HttpLimits{}.maxBodyBytes);
    } else if (read.state == HttpRequestReader::State::Bad) {
        check(read.status >= 400 && read.status < 600);
    }

    const std::string response = answerCall(serviceRegistry(), std::string(bytes));
    check(response.find("<methodResponse>") != std::string::npos);
    check(response.find("</methodResponse>") != std::string::npos);
    return 0;
}
