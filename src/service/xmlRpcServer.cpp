/*
 * Binds the service's TCP port, fills the XML-RPC registry and serves both from a detached thread.
 * bindSocket and registerMethods must come before startServing, because run uses the socket and
 * the registry from its own thread without a lock. There ServiceRoutes picks the answer to a
 * request and passes call bodies to answerCall, which screens them before the registry runs a
 * method. The thread works on this object's members, so the object must outlive it.
 */
#include "service/xmlRpcServer.h"

#include <string>
#include <utility>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/threadPriority.h"
#include "log/console.h"
#include "service/answerLimits.h"
#include "service/catalogueMethods.h"
#include "service/diagnosticsMethods.h"
#include "service/metrics.h"
#include "service/requestGuard.h"
#include "service/requestPolicy.h"
#include "service/serviceRoutes.h"
#include "service/xmlRpcServerMethods.h"

std::string answerCall(const xmlrpc_c::registry& registry, const std::string& callXml) {
    // Latin-1 and ASCII calls become UTF-8 first, so the guard and the parser read one text.
    const std::string call = asUtf8(callXml);
    // The guard must see the same string that processCall gets below; checking callXml instead
    // would judge other bytes than those parsed. A refused call never reaches the registry.
    const RequestVerdict verdict = checkRequestBody(call);
    if (verdict != RequestVerdict::Accepted) {
        return refusalResponse(verdict);
    }
    // Both are named so that they live until the function returns and cover every method that
    // processCall runs; unnamed temporaries would be gone before it starts.
    const PackageAllowance packages;
    const CallAllowance calls;
    std::string response;
    registry.processCall(call, &response);
    return withShortFaultText(std::move(response));
}

// The context is kept as a pointer and dereferenced for each metrics request, so it must not be
// null and must live as long as the serving thread.
XmlRpcServer::XmlRpcServer(int port, DataContext* context, ServiceOptions options,
                           std::vector<std::string> furtherHostNames)
    : port_(port), context_(context), options_(options), furtherHostNames_(std::move(furtherHostNames)) {}

XmlRpcServer::~XmlRpcServer() = default;

// Leaves the socket bound but not yet listening; run does that. A port already taken is thus
// reported to the caller before any thread exists.
Done XmlRpcServer::bindSocket() {
    socketFd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (socketFd_ == -1) {
        return Failure{"Can not open server socket: "};
    }
    // Closes the descriptor and puts socketFd_ back to -1, so that a failed bind leaves no open
    // socket behind.
    const auto failed = [this](std::string text) {
        close(socketFd_);
        socketFd_ = -1;
        return Failure{std::move(text)};
    };
    // A restarted daemon must get its port back at once, even with old connections lingering.
    int reuse = 1;
    if (setsockopt(socketFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == -1) {
        return failed("Can not set socket options: ");
    }
    // Every IPv4 address: the front end may run on another computer.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The cast keeps the low 16 bits, so the port must be in range before it gets here: 70000
    // would bind 4464.
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(socketFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
        return failed("Can not bind to port " + std::to_string(port_));
    }
    return {};
}

void XmlRpcServer::registerMethods() {
    // The registry owns the method objects from here on; each runs within the allowance of the
    // request that calls it (answerLimits.h).
    const auto add = [this](const char* name, xmlrpc_c::method* method) {
        registry_.addMethod(name, new AllowedMethod(method));
    };
    add("get_message", new GetMessage(context_));
    add("set_config", new SetConfig(context_));
    add("get_actual_TCP_force", new GetActualTCPForce(context_));
    add("get_ft_raw_wrench", new GetFTRawWrench(context_));
    add("get_diagnostics", new GetDiagnostics(context_));
    add("get_recent_values", new GetRecentValues(context_));
    add("get_recent_rows", new GetRecentRows(context_));
    add("get_sensor_types", new GetSensorTypes());
    add("get_serial_ports", new GetSerialPorts());
}

Done XmlRpcServer::startServing() {
    // Success means only that the thread was started. If listen or the server fails later, run can
    // just print it to the console.
    try {
        // Never joined: the service runs for the life of the process.
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
        return Failure{"Couldn't create pthread"};
    }
    return {};
}

void XmlRpcServer::run() const {
    nameThisThread("halvornd-rpc");
    if (::listen(socketFd_, SOMAXCONN) == -1) {
        console::printError("Can not listen on the server socket");
    } else {
        // The handlers capture these pointers and so work on the live registry and context, not on
        // copies.
        const xmlrpc_c::registry* registry = &registry_;
        DataContext* context = context_;
        // The further names are copied into the handler once, while localMachineName is asked at
        // each use, so a renamed machine is known by its new name without a restart.
        const ServiceRoutes routes(
            {.call = [registry](const std::string& callXml) { return answerCall(*registry, callXml); },
             .metrics = [context] { return metricsText(metricsInput(*context)); },
             .ownNames = [further = furtherHostNames_] { return OwnNames{localMachineName(), further}; }},
            options_.limits);
        // The server takes the socket that is already listening and calls routes for its answers.
        // The body limit in options_ reaches the routes as well, which apply it to the decoded
        // size.
        HttpService server(socketFd_, routes, options_);
        console::printLine("Xmlrpc server is running......");
        if (!server.run()) {
            console::printError("Can not run the server");
        }
    }
    // Reached after a failed listen or a failed server too, so this line alone does not mean an
    // orderly stop.
    console::printLine("Xmlrpc server stopped");
}
