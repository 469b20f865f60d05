#include "service/httpService.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/acceptedSocket.h"
#include "service/connectionShares.h"
#include "service/contentCoding.h"

namespace {

constexpr std::size_t kReceiveChunk = 16 * 1024;
// Waking up once a second at the latest keeps the loop honest even with no deadline near.
constexpr int kMaxPollMs = 1000;
// Reads of a lingering connection per turn: enough to keep up with a client still sending,
// few enough that it cannot keep the others waiting.
constexpr int kDrainReadsPerTurn = 4;
// Past this, the allocator is asked to give back what a request or its answer left free.
constexpr std::size_t kLargeBytes = 64 * 1024;

constexpr AnswerShape kClosing{.keepAlive = false, .headOnly = false, .gzipAccepted = false};

// The allocator keeps freed memory for the next request; after a large one that would leave
// the daemon holding megabytes it no longer uses.
void giveMemoryBack() {
    malloc_trim(0);
}

std::string whyRefused(int status, const ServiceOptions& options) {
    switch (status) {
        case 400: return "the request is not well-formed HTTP/1.1";
        case 408: return "the request did not arrive whole within " + std::to_string(options.requestDeadlineMs) + " ms";
        case 411: return "a request body needs a Content-Length or the chunked transfer coding";
        case 413: return "a request body may hold at most " + std::to_string(options.limits.maxBodyBytes) + " bytes";
        case 431: return "a request header may hold at most " + std::to_string(options.limits.maxHeaderBytes) + " bytes";
        case 501: return "no transfer coding but chunked is understood";
        case 503: return "the service holds as many answers as it may for clients that have not taken them; ask again";
        case 505: return "HTTP/1.0 and HTTP/1.1 are served";
        default: return {};
    }
}

}  // namespace

HttpService::HttpService(int listeningFd, RequestHandler handler, ServiceOptions options)
    : listeningFd_(listeningFd), handler_(std::move(handler)), options_(options) {}

HttpService::~HttpService() {
    for (Connection& connection : connections_) {
        ::close(connection.fd);
    }
    if (wakeFd_ != -1) {
        ::close(wakeFd_);
    }
}

void HttpService::stop() {
    // An eventfd: the one wake-up a poll loop can get from another thread without a lock.
    const std::uint64_t one = 1;
    if (wakeFd_ != -1) {
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    }
}

bool HttpService::run() {
    if (wakeFd_ == -1) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ == -1) {
            return false;
        }
    }
    // Accepting until the queue is empty must not block once it is.
    const int flags = ::fcntl(listeningFd_, F_GETFL);
    if (flags == -1 || ::fcntl(listeningFd_, F_SETFL, flags | O_NONBLOCK) == -1) {
        return false;
    }
    std::vector<pollfd> polled;
    for (;;) {
        progress();
        polled.clear();
        polled.push_back({wakeFd_, POLLIN, 0});
        polled.push_back({listeningFd_, POLLIN, 0});
        for (const Connection& connection : connections_) {
            // A client that has not taken its answer is not read from, nor is one whose unserved
            // requests already fill what one request may take: the rest waits in the kernel.
            short events = POLLIN;
            if (connection.phase == Phase::writing) {
                events = POLLOUT;
            } else if (connection.phase != Phase::draining && connection.in.size() >= bufferCap()) {
                events = 0;
            }
            polled.push_back({connection.fd, events, 0});
        }
        const int ready = ::poll(polled.data(), polled.size(), pollTimeoutMs(Clock::now()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (polled[0].revents != 0) {
            break;  // stop()
        }
        // First what each connection's socket has for it, then the requests: reading costs
        // little, serving is what is bounded per turn.
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            Connection& connection = connections_[i];
            const short events = polled[i + 2].revents;
            const bool woken = (events & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
            bool keep = true;
            // A hang-up or error shows in the receive or send that follows, which ends it.
            if (connection.phase == Phase::writing) {
                keep = !woken || flush(connection, now);
            } else if (connection.phase == Phase::draining) {
                keep = !woken || drain(connection);
            } else if (woken) {
                keep = receive(connection);
            }
            if (keep && !connection.pendingInput && now >= connection.deadline) {
                keep = deadlinePassed(connection, now);
            }
            if (!keep) {
                close(connection);
            }
        }
        closeMarked();
        serveSome();
        closeMarked();
        if (polled[1].revents & POLLIN) {
            acceptSome(Clock::now());
        }
    }
    for (Connection& connection : connections_) {
        ::close(connection.fd);
    }
    connections_.clear();
    return true;
}

void HttpService::serveSome() {
    std::vector<Connection*> waiting;
    for (Connection& connection : connections_) {
        if (connection.pendingInput && connection.fd != -1 &&
            (connection.phase == Phase::idle || connection.phase == Phase::reading)) {
            waiting.push_back(&connection);
        }
    }
    // The cheapest first (connectionShares.h).
    std::stable_sort(waiting.begin(), waiting.end(), [](const Connection* a, const Connection* b) {
        return a->cost < b->cost;
    });
    const Clock::time_point turnStart = Clock::now();
    for (Connection* connection : waiting) {
        const Clock::time_point began = Clock::now();
        if (began - turnStart >= std::chrono::milliseconds(options_.servingPerTurnMs)) {
            connection->cost = costAfterWaiting(connection->cost);  // its input waits for the next turn
            continue;
        }
        const bool keep = serveBuffered(*connection, began);
        connection->cost =
            costAfterServing(connection->cost, std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        if (connection->largeAnswer) {
            giveMemoryBack();  // what making a large answer took, beside the answer itself
        }
        progress();
        if (!keep) {
            close(*connection);
        }
    }
}

void HttpService::close(Connection& connection) {
    ::close(connection.fd);
    connection.fd = -1;
    // What it held goes with it; after a large buffer the allocator is asked to give it back.
    memoryToGiveBack_ = memoryToGiveBack_ || connection.largeAnswer || connection.out.size() > kLargeBytes ||
                        connection.in.capacity() > kLargeBytes;
}

void HttpService::closeMarked() {
    std::erase_if(connections_, [](const Connection& c) { return c.fd == -1; });
    if (memoryToGiveBack_) {
        memoryToGiveBack_ = false;
        giveMemoryBack();
    }
}

std::size_t HttpService::bufferCap() const {
    return options_.limits.maxHeaderBytes + options_.limits.maxBodyBytes + 4;
}

std::size_t HttpService::answerBytesHeld() const {
    std::size_t held = 0;
    for (const Connection& connection : connections_) {
        held += connection.out.size();
    }
    return held;
}

int HttpService::pollTimeoutMs(Clock::time_point now) const {
    int timeout = kMaxPollMs;
    for (const Connection& connection : connections_) {
        if (connection.pendingInput) {
            return 0;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout));
    }
    return timeout;
}

void HttpService::acceptSome(Clock::time_point now) {
    // At most a full house per turn: under a flood of connections the clients already here get
    // their turn between two rounds of accepting.
    for (std::size_t accepted = 0; accepted < options_.maxConnections; ++accepted) {
        Accepted newcomer = acceptNext(listeningFd_);
        if (newcomer.fd == -1) {
            return;
        }
        const auto sameAddress = [&newcomer](const Connection& c) { return c.address == newcomer.address; };
        const auto anyone = [](const Connection&) { return true; };
        if (held(sameAddress) >= options_.maxConnectionsPerAddress &&
            reapGone(sameAddress) >= options_.maxConnectionsPerAddress) {
            evictOne(sameAddress);  // a client with all its places taken gives up one of its own
        } else if (connections_.size() >= options_.maxConnections && reapGone(anyone) >= options_.maxConnections) {
            evictOne(anyone);
        }
        Connection connection;
        connection.fd = newcomer.fd;
        connection.address = std::move(newcomer.address);
        enter(connection, Phase::idle, now);
        connections_.push_back(std::move(connection));
    }
}

std::size_t HttpService::held(const std::function<bool(const Connection&)>& among) const {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), among));
}

std::size_t HttpService::reapGone(const std::function<bool(const Connection&)>& among) {
    // Before a live client is evicted: those that reset their connection since the last look
    // (a flood of connects that each end at once) need no place.
    std::vector<Connection*> looked;
    std::vector<int> fds;
    for (Connection& connection : connections_) {
        if (among(connection)) {
            looked.push_back(&connection);
            fds.push_back(connection.fd);
        }
    }
    const std::vector<bool> gone = goneClients(fds);
    for (std::size_t i = 0; i < looked.size(); ++i) {
        if (gone[i]) {
            close(*looked[i]);
        }
    }
    closeMarked();
    return held(among);
}

void HttpService::evictOne(const std::function<bool(const Connection&)>& among) {
    auto victim = connections_.end();
    for (auto c = connections_.begin(); c != connections_.end(); ++c) {
        if (among(*c) && (victim == connections_.end() || givesWayBefore(shareOf(*c), shareOf(*victim)))) {
            victim = c;
        }
    }
    if (victim != connections_.end()) {
        close(*victim);
        closeMarked();
    }
}

ConnectionShare HttpService::shareOf(const Connection& connection) {
    return {connection.phase, connection.served, connection.cost, connection.since};
}

void HttpService::enter(Connection& connection, Phase phase, Clock::time_point now) {
    connection.phase = phase;
    connection.since = now;
    int limitMs = options_.idleTimeoutMs;
    switch (phase) {
        case Phase::draining: limitMs = options_.lingerMs; break;
        case Phase::idle: limitMs = options_.idleTimeoutMs; break;
        // Until its header is in, a request has the shorter time; then the rest of the whole.
        case Phase::reading: limitMs = std::min(options_.headerDeadlineMs, options_.requestDeadlineMs); break;
        case Phase::writing: limitMs = options_.writeDeadlineMs; break;
    }
    connection.deadline = now + std::chrono::milliseconds(limitMs);
}

bool HttpService::deadlinePassed(Connection& connection, Clock::time_point now) {
    if (connection.phase != Phase::reading) {
        return false;  // idle too long, answer not taken, or lingering over: just close
    }
    const bool headerLate = !connection.headerRead && options_.headerDeadlineMs < options_.requestDeadlineMs;
    const std::string why = headerLate ? "the request's header did not arrive within " +
                                             std::to_string(options_.headerDeadlineMs) + " ms"
                                       : whyRefused(408, options_);
    connection.in.clear();
    connection.reader.reset();
    return respond(connection, errorAnswer(408, why), kClosing, now);
}

bool HttpService::receive(Connection& connection) {
    const std::size_t had = connection.in.size();
    connection.in.resize(had + kReceiveChunk);
    const ssize_t received = ::recv(connection.fd, connection.in.data() + had, kReceiveChunk, 0);
    connection.in.resize(had + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
    if (received == 0) {
        return false;  // the client closed; an unanswered half request goes with it
    }
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    connection.pendingInput = true;
    return true;
}

bool HttpService::drain(Connection& connection) {
    char scratch[kReceiveChunk];
    for (int i = 0; i < kDrainReadsPerTurn; ++i) {
        const ssize_t received = ::recv(connection.fd, scratch, sizeof scratch, 0);
        if (received == 0) {
            return false;  // the client has closed too: done
        }
        if (received < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
    }
    return true;
}

bool HttpService::serveBuffered(Connection& connection, Clock::time_point now) {
    connection.pendingInput = false;
    if (connection.in.empty()) {
        return true;
    }
    if (!connection.reader) {
        connection.reader = std::make_unique<HttpRequestReader>(options_.limits);
        connection.continueSent = false;
        connection.headerRead = false;
        enter(connection, Phase::reading, now);
    }
    HttpRequestReader& reader = *connection.reader;
    connection.in.erase(0, reader.feed(connection.in));
    if (!connection.headerRead && reader.headerComplete()) {
        connection.headerRead = true;
        connection.deadline = connection.since + std::chrono::milliseconds(options_.requestDeadlineMs);
    }
    switch (reader.state()) {
        case HttpRequestReader::State::Incomplete:
            if (reader.expectsContinue() && !connection.continueSent) {
                connection.continueSent = true;
                const std::string interim = continueAnswer();
                // Best effort: a client that cannot take these few bytes sends its body anyway.
                [[maybe_unused]] const ssize_t ignored =
                    ::send(connection.fd, interim.data(), interim.size(), MSG_NOSIGNAL);
            }
            return true;
        case HttpRequestReader::State::Bad: {
            const int status = reader.status();
            connection.in.clear();
            connection.reader.reset();
            return respond(connection, errorAnswer(status, whyRefused(status, options_)),
                           kClosing, now);
        }
        case HttpRequestReader::State::Complete:
            break;
    }
    const HttpRequest request = reader.take();
    connection.reader.reset();
    connection.served = true;
    HttpAnswer answer;
    try {
        answer = handler_(request);
    } catch (const std::exception&) {
        answer = errorAnswer(500);
    }
    connection.largeAnswer = request.body.size() > kLargeBytes / 4;
    return respond(connection, std::move(answer),
                   AnswerShape{.keepAlive = request.keepAlive,
                               .headOnly = request.method == "HEAD",
                               .gzipAccepted = acceptsGzip(request.acceptEncoding)},
                   now);
}

bool HttpService::respond(Connection& connection, HttpAnswer answer, const AnswerShape& shape,
                          Clock::time_point now) {
    connection.out = serializeAnswer(answer, shape, std::time(nullptr));
    if (connection.out.size() > kSmallAnswerBytes &&
        answerBytesHeld() > options_.maxAnswerBytesHeld) {  // this one's bytes included
        // Clients that take their answers slowly, or never, already have as much as the
        // service may hold for them: a large answer more would only add to it.
        connection.largeAnswer = true;
        answer = errorAnswer(503, whyRefused(503, options_));
        answer.headers.emplace_back("Retry-After", "1");
        connection.out = serializeAnswer(answer, kClosing, std::time(nullptr));
        connection.closeAfterWrite = true;
    } else {
        connection.closeAfterWrite = !shape.keepAlive || answer.close;
    }
    connection.largeAnswer = connection.largeAnswer || answer.body.size() > kLargeBytes;
    connection.sent = 0;
    enter(connection, Phase::writing, now);
    return flush(connection, now);
}

bool HttpService::flush(Connection& connection, Clock::time_point now) {
    while (connection.sent < connection.out.size()) {
        const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.sent,
                                    connection.out.size() - connection.sent, MSG_NOSIGNAL);
        if (sent < 0) {
            // The rest waits for the socket to drain; a client that never reads meets the deadline.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        connection.sent += static_cast<std::size_t>(sent);
    }
    connection.out.clear();
    connection.out.shrink_to_fit();
    connection.sent = 0;
    if (connection.largeAnswer) {
        connection.largeAnswer = false;
        giveMemoryBack();
    }
    if (connection.closeAfterWrite) {
        // Closing with unread bytes would reset the connection, and the client might lose the
        // answer: end our side, and read and drop what still comes for a while.
        connection.in.clear();
        connection.in.shrink_to_fit();
        ::shutdown(connection.fd, SHUT_WR);
        enter(connection, Phase::draining, now);
        return true;
    }
    enter(connection, Phase::idle, now);
    // A request that came right behind the last one waits for the next turn: one request per
    // connection and turn, so a client that pipelines thousands cannot hold the others up.
    connection.pendingInput = !connection.in.empty();
    if (!connection.pendingInput) {
        connection.in.shrink_to_fit();  // an idle connection holds no buffer
    }
    return true;
}
