#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "service/httpRequest.h"

// Time limits and sizes of the service's HTTP side. No client may hold the service: every
// connection has a deadline for what it is doing, and a new client takes the place of the
// longest-idle one when all places are taken.
struct ServiceOptions {
    HttpLimits limits;
    std::size_t maxConnections = 64;
    int requestDeadlineMs = 10000;  // from a request's first byte to its last
    int idleTimeoutMs = 15000;      // a kept-alive connection without a request
    int writeDeadlineMs = 10000;    // for the client to take the whole answer
    // Called on the service thread at every turn of its loop, at least once a second: the
    // sign that it is alive (for the service manager's watchdog).
    std::function<void()> onTurn;
};

// Answers the XML of one call with the XML of its response.
using CallHandler = std::function<std::string(const std::string& callXml)>;

// The service's HTTP/1.1 server: one thread polls the listening socket and every connection,
// so a slow, idle or silent client costs a descriptor and a buffer, never a thread. Calls are
// POSTed to /RPC2 and answered with 200 and text/xml, faults included; connections are kept
// alive as the client asks.
class HttpService {
public:
    HttpService(int listeningFd, CallHandler handler, ServiceOptions options = {});
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Serves on the already listening socket (made non-blocking) until stop(); false if the
    // socket or the wake-up descriptor could not be set up. Closes every connection before it returns, never the listening socket.
    bool run();
    // From any thread: run() returns soon after.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Idle, Reading, Writing };
    struct Connection {
        int fd = -1;
        Phase phase = Phase::Idle;
        std::string in;
        std::string out;
        std::size_t sent = 0;
        bool closeAfterWrite = false;
        bool continueSent = false;
        bool pendingInput = false;   // received bytes wait to be served on the next turn
        Clock::time_point since;     // when the current phase began
        Clock::time_point deadline;  // when the connection is closed unless the phase has ended
    };

    void acceptAll(Clock::time_point now);
    void evictOne();
    // False when the connection is to be closed.
    bool receive(Connection& connection, Clock::time_point now);
    bool serveBuffered(Connection& connection, Clock::time_point now);
    bool flush(Connection& connection, Clock::time_point now);
    void enter(Connection& connection, Phase phase, Clock::time_point now);
    std::string answer(const HttpRequest& request, const std::string& body) const;
    int pollTimeoutMs(Clock::time_point now) const;
    std::size_t bufferCap() const;

    const int listeningFd_;
    const CallHandler handler_;
    const ServiceOptions options_;
    int wakeFd_ = -1;
    std::vector<Connection> connections_;
};
