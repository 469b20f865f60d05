#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/httpAnswer.h"
#include "service/httpRequest.h"

// Time limits and sizes of the service's HTTP side. No client may hold the service: every
// connection has a deadline for what it is doing, and a new client takes the place of another
// when all places are taken.
struct ServiceOptions {
    HttpLimits limits;
    std::size_t maxConnections = 64;
    int requestDeadlineMs = 10000;  // from a request's first byte to its last; then 408
    int idleTimeoutMs = 15000;      // a kept-alive connection without a request
    int writeDeadlineMs = 10000;    // for the client to take the whole answer
    // After an answer that ends the connection: how long what the client still sends is read
    // and dropped, so that it can finish sending and read the answer instead of a reset.
    int lingerMs = 2000;
    // Called on the service thread at every turn of its loop, at least once a second: the
    // sign that it is alive (for the service manager's watchdog).
    std::function<void()> onTurn;
};

// Answers one whole request.
using RequestHandler = std::function<HttpAnswer(const HttpRequest& request)>;

// The service's HTTP/1.1 server: one thread polls the listening socket and every connection,
// so a slow, idle or silent client costs a descriptor and a buffer, never a thread. Requests
// are answered one per connection and turn, in order; connections are kept alive as the client
// asks.
class HttpService {
public:
    HttpService(int listeningFd, RequestHandler handler, ServiceOptions options = {});
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Serves on the already listening socket (made non-blocking) until stop(); false if the
    // socket or the wake-up descriptor could not be set up. Closes every connection before it
    // returns, never the listening socket.
    bool run();
    // From any thread: run() returns soon after.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    // In the order in which connections give up their place to a newcomer (see evictOne).
    enum class Phase { Draining, Idle, Reading, Writing };
    struct Connection {
        int fd = -1;
        Phase phase = Phase::Idle;
        bool served = false;  // has had a whole request answered
        std::string in;       // received, not yet read into a request
        std::unique_ptr<HttpRequestReader> reader;
        std::string out;
        std::size_t sent = 0;
        bool closeAfterWrite = false;
        bool continueSent = false;
        bool pendingInput = false;  // received bytes wait to be served on the next turn
        bool largeAnswer = false;
        Clock::time_point since;     // when the current phase began
        Clock::time_point deadline;  // when the phase's time is up
    };

    void acceptSome(Clock::time_point now);
    void evictOne();
    // False when the connection is to be closed.
    bool receive(Connection& connection, Clock::time_point now);
    bool drain(Connection& connection);
    bool serveBuffered(Connection& connection, Clock::time_point now);
    bool respond(Connection& connection, const HttpAnswer& answer, const AnswerShape& shape, Clock::time_point now);
    bool flush(Connection& connection, Clock::time_point now);
    bool deadlinePassed(Connection& connection, Clock::time_point now);
    void enter(Connection& connection, Phase phase, Clock::time_point now);
    int pollTimeoutMs(Clock::time_point now) const;
    std::size_t bufferCap() const;

    const int listeningFd_;
    const RequestHandler handler_;
    const ServiceOptions options_;
    int wakeFd_ = -1;
    std::vector<Connection> connections_;
};
