/*
 * Binds a TCP socket, fills an XML-RPC registry with the service's methods and serves both from a
 * thread of its own. setupSocket stores the descriptor that run later listens on, and
 * RegisterXmlMethod fills the registry that run passes to the routes by address, so both come
 * before setupServer. A call then goes through the route's lambda into answerCall, which checks
 * the body, has the registry execute it and finishes the answer.
 */
#include "service/xmlrpcserver.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/answerLimits.h"
#include "service/catalogueMethods.h"
#include "service/diagnosticsMethods.h"
#include "service/metrics.h"
#include "service/requestGuard.h"
#include "service/requestPolicy.h"
#include "service/serviceRoutes.h"
#include "service/xmlRpcServerMethods.h"

namespace {

void printLine(std::ostream& stream, const std::string& text) {
    stream << text << std::endl;
}

}  // namespace

std::string answerCall(const xmlrpc_c::registry& registry, const std::string& callXml) {
    const RequestVerdict verdict = checkRequestBody(callXml);
    if (verdict != RequestVerdict::Accepted) {
        return refusalResponse(verdict);
    }
    // Not named again: it lives until the function returns, so its scope spans both processCall
    // and the fault text step.
    const PackageAllowance allowance;
    std::string response;
    registry.processCall(callXml, &response);
    return withShortFaultText(std::move(response));
}

XmlRpcServer::XmlRpcServer(int port, DataContext* context, ServiceOptions options)
    : port_(port), context_(context), options_(options) {}

XmlRpcServer::~XmlRpcServer() = default;

int XmlRpcServer::setupSocket() {
    socketFd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (socketFd_ == -1) {
        printLine(std::cout, "Can not open server socket: ");
        return -1;
    }
    // A restarted daemon must get its port back at once, even with old connections lingering.
    int reuse = 1;
    if (setsockopt(socketFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == -1) {
        printLine(std::cout, "Can not set socket options: ");
        return -1;
    }
    // Every IPv4 address: the front end may run on another computer.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port goes into the address in network byte order: 4664 is 0x1238 and is stored as the
    // bytes 12 38. The cast keeps 16 bits, so port_ has to lie within 0 to 65535.
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(socketFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
        printLine(std::cout, "Can not bind to port " + std::to_string(port_));
        close(socketFd_);
        // The closed number may soon be given to another file, so getSocketFd must not go on
        // returning it.
        socketFd_ = -1;
        return -1;
    }
    return 0;
}

// The strings are the names that clients send, so changing one breaks its callers. Register before
// setupServer, because the server thread reads the registry without a lock here.
void XmlRpcServer::RegisterXmlMethod() {
    // The registry owns the method objects from here on.
    registry_.addMethod("get_message", new GetMessage(context_));
    registry_.addMethod("set_config", new SetConfig(context_));
    registry_.addMethod("get_actual_TCP_force", new GetActualTCPForce(context_));
    registry_.addMethod("get_ft_raw_wrench", new GetFTRawWrench(context_));
    registry_.addMethod("get_diagnostics", new GetDiagnostics(context_));
    registry_.addMethod("get_recent_values", new GetRecentValues(context_));
    registry_.addMethod("get_sensor_types", new GetSensorTypes());
    registry_.addMethod("get_serial_ports", new GetSerialPorts());
}

// A result of 0 means only that the thread exists; a failing listen shows up later, in run's own
// output. The thread is never joined and holds this object by bare pointer, so the object must
// outlive it.
int XmlRpcServer::setupServer() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &XmlRpcServer::run, this) != 0) {
        printLine(std::cerr, "Couldn't create pthread");
        return -1;
    }
    return 0;
}

void* XmlRpcServer::run(void* arg) {
    const auto* host = static_cast<const XmlRpcServer*>(arg);
    // Binding alone accepts nobody: clients can connect only from this call on.
    if (::listen(host->getSocketFd(), SOMAXCONN) == -1) {
        std::perror("Can not listen on the server socket");
    } else {
        const xmlrpc_c::registry* registry = host->getServiceRegistry();
        DataContext* context = host->context_;
        // The lambdas capture plain pointers to the registry and the context, so both must stay
        // alive while the server runs.
        const ServiceRoutes routes(
            {.call = [registry](const std::string& callXml) { return answerCall(*registry, callXml); },
             .metrics = [context] { return metricsText(metricsInput(*context)); },
             .machineName = localMachineName},
            host->options_.limits);
        HttpService server(host->getSocketFd(), routes, host->options_);
        printLine(std::cout, "Xmlrpc server is running......");
        if (!server.run()) {
            std::perror("Can not run the server");
        }
    }
    printLine(std::cout, "Xmlrpc server stopped");
    return nullptr;
}

const xmlrpc_c::registry* XmlRpcServer::getServiceRegistry() const {
    return &registry_;
}

int XmlRpcServer::getSocketFd() const {
    return socketFd_;
}
