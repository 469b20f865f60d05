#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/connectionShares.h"
#include "service/httpAnswer.h"
#include "service/httpRequest.h"

// Time limits and sizes of the service's HTTP side. No client may hold the service: every
// connection has a deadline for what it is doing, one address may hold only so many places,
// a new client takes the place of another when all places are taken, and what answers may
// make the service hold in memory is bounded.
struct ServiceOptions {
    HttpLimits limits;
    std::size_t maxConnections = 64;
    // Places one address may hold: a flood from one machine leaves the others their places.
    std::size_t maxConnectionsPerAddress = 16;
    int headerDeadlineMs = 3000;    // from a request's first byte to the end of its header; then 408
    int requestDeadlineMs = 10000;  // from a request's first byte to its last; then 408
    int idleTimeoutMs = 15000;      // a kept-alive connection without a request
    int writeDeadlineMs = 10000;    // for the client to take the whole answer
    // After an answer that ends the connection: how long what the client still sends is read
    // and dropped, so that it can finish sending and read the answer instead of a reset.
    int lingerMs = 2000;
    // Bytes of answers the service holds for clients that have not taken them yet. An answer
    // past kSmallAnswerBytes that would go beyond it is refused (503), so clients that ask
    // for large answers and never read cannot fill the memory; a small one always goes out.
    std::size_t maxAnswerBytesHeld = 8 * 1024 * 1024;
    // Requests served in one turn of the loop, cheapest clients first, until this much time has
    // gone: then the loop looks at every connection again, and the rest come next turn.
    int servingPerTurnMs = 100;
    // Called on the service thread at every turn of its loop (at least once a second) and after
    // every request it serves: the sign that it is alive (for the service manager's watchdog).
    std::function<void()> onProgress;
};

// Answers one whole request.
using RequestHandler = std::function<HttpAnswer(const HttpRequest& request)>;

// The service's HTTP/1.1 server: one thread polls the listening socket and every connection,
// so a slow, idle or silent client costs a descriptor and a buffer, never a thread. Requests
// are answered one per connection and turn, in order, the cheapest clients first and for a
// bounded time per turn; connections are kept alive as the client asks.
class HttpService {
public:
    // An answer up to this size is never refused for want of room (see maxAnswerBytesHeld).
    static constexpr std::size_t kSmallAnswerBytes = 64 * 1024;

    HttpService(int listeningFd, RequestHandler handler, ServiceOptions options = {});
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Serves on the already listening socket (made non-blocking) until stop(); false if the
    // socket or the wake-up descriptor could not be set up. Closes every connection before it
    // returns, never the listening socket.
    bool run();
    // From any thread: run() returns soon after. The daemon's service runs for the life of the
    // process; tests end theirs with it, so that no test leaves a thread behind.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    using Phase = ConnectionShare::Doing;
    struct Connection {
        int fd = -1;
        std::string address;  // the client's address, as bytes: whose places are whose
        Phase phase = Phase::idle;
        bool served = false;  // has had a whole request answered
        std::string in;       // received, not yet read into a request
        std::unique_ptr<HttpRequestReader> reader;
        bool headerRead = false;  // of the request being read
        std::string out;
        std::size_t sent = 0;
        bool closeAfterWrite = false;
        bool continueSent = false;
        bool pendingInput = false;  // received bytes wait to be served
        bool largeAnswer = false;
        double cost = 0.0;  // milliseconds, as connectionShares.h weighs them
        Clock::time_point since;     // when the current phase began
        Clock::time_point deadline;  // when the phase's time is up
    };

    void acceptSome(Clock::time_point now);
    // How many of the connections `among` picks there are.
    std::size_t held(const std::function<bool(const Connection&)>& among) const;
    // Closes those of them whose client has gone; how many are left.
    std::size_t reapGone(const std::function<bool(const Connection&)>& among);
    // Of the connections that `among` picks, the one that gives way first gives up its place.
    void evictOne(const std::function<bool(const Connection&)>& among);
    static ConnectionShare shareOf(const Connection& connection);
    // False when the connection is to be closed.
    bool receive(Connection& connection);
    bool drain(Connection& connection);
    void serveSome();
    bool serveBuffered(Connection& connection, Clock::time_point now);
    bool respond(Connection& connection, HttpAnswer answer, const AnswerShape& shape, Clock::time_point now);
    bool flush(Connection& connection, Clock::time_point now);
    bool deadlinePassed(Connection& connection, Clock::time_point now);
    void enter(Connection& connection, Phase phase, Clock::time_point now);
    void close(Connection& connection);
    void closeMarked();
    std::size_t answerBytesHeld() const;
    int pollTimeoutMs(Clock::time_point now) const;
    std::size_t bufferCap() const;
    void progress() const {
        if (options_.onProgress) {
            options_.onProgress();
        }
    }

    const int listeningFd_;
    const RequestHandler handler_;
    const ServiceOptions options_;
    int wakeFd_ = -1;
    std::vector<Connection> connections_;
    bool memoryToGiveBack_ = false;
};
