#pragma once

#include <string>
#include <vector>

#include <xmlrpc-c/registry.hpp>

#include "log/result.h"
#include "service/httpService.h"

class DataContext;

// One call's XML in, its response's XML out: refused before parsing when its shape could
// hurt the process (see requestGuard.h), else answered by the registry, faults included,
// within what one answer may hold (see answerLimits.h).
std::string answerCall(const xmlrpc_c::registry& registry, const std::string& callXml);

// Hosts the XML-RPC service: a socket bound to the port on every IPv4 address, the four
// methods of the front end, three for diagnostics and two for choosing a configuration in a
// registry, and the HTTP server (httpService.h, serviceRoutes.h: also the web console and the
// metrics) on a thread of its own.
// Calling order: bindSocket, registerMethods, startServing.
class XmlRpcServer {
public:
    // furtherHostNames: names besides the machine's own by which a browser may reach the
    // service (see requestPolicy.h).
    XmlRpcServer(int port, DataContext* context, ServiceOptions options = {},
                 std::vector<std::string> furtherHostNames = {});
    // Destroys the registry only; a started server thread and its socket are never stopped.
    ~XmlRpcServer();
    XmlRpcServer(const XmlRpcServer&) = delete;
    XmlRpcServer& operator=(const XmlRpcServer&) = delete;

    // Creates the socket, sets SO_REUSEADDR and binds it; on failure the socket is closed and
    // the failure says why, in the line the daemon prints.
    Done bindSocket();
    // Registers get_message, set_config, get_actual_TCP_force and get_ft_raw_wrench, then
    // get_diagnostics, get_recent_values, get_recent_rows, get_sensor_types and get_serial_ports.
    void registerMethods();
    // Starts the server thread, which listens and serves for the life of the process.
    Done startServing();

    const xmlrpc_c::registry& registry() const { return registry_; }
    // The bound socket, or -1 before bindSocket and after it failed.
    int socketFd() const { return socketFd_; }

private:
    // The server thread's body; returns only when the socket cannot listen, which it never
    // does once bound.
    void run() const;

    int port_;
    int socketFd_ = -1;
    DataContext* context_;
    xmlrpc_c::registry registry_;
    const ServiceOptions options_;
    const std::vector<std::string> furtherHostNames_;
};
