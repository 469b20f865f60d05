#include "service/httpService.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kReceiveChunk = 16 * 1024;
// Waking up once a second at the latest keeps the loop honest even with no deadline near.
constexpr int kMaxPollMs = 1000;

}  // namespace

HttpService::HttpService(int listeningFd, CallHandler handler, ServiceOptions options)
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
        if (options_.onTurn) {
            options_.onTurn();
        }
        polled.clear();
        polled.push_back({wakeFd_, POLLIN, 0});
        polled.push_back({listeningFd_, POLLIN, 0});
        for (const Connection& connection : connections_) {
            // A client that has not taken its answer is not read from, nor is one whose unserved
            // requests already fill what one request may take: the rest waits in the kernel.
            const short events = connection.phase == Phase::Writing ? POLLOUT
                                 : connection.in.size() < bufferCap() ? POLLIN
                                                                      : 0;
            polled.push_back({connection.fd, events, 0});
        }
        const int ready = ::poll(polled.data(), polled.size(), pollTimeoutMs(Clock::now()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (polled[0].revents != 0) {
            break;  // stop()
        }
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            Connection& connection = connections_[i];
            const short events = polled[i + 2].revents;
            bool keep = true;
            if (connection.phase == Phase::Writing) {
                // A hang-up or error shows in the send that follows, which ends the connection.
                if (events & (POLLOUT | POLLHUP | POLLERR)) {
                    keep = flush(connection, now);
                }
            } else if (events & (POLLIN | POLLHUP | POLLERR)) {
                keep = receive(connection, now);
            } else if (connection.pendingInput) {
                keep = serveBuffered(connection, now);
            }
            if (keep && now >= connection.deadline) {
                keep = false;
            }
            if (!keep) {
                ::close(connection.fd);
                connection.fd = -1;
            }
        }
        std::erase_if(connections_, [](const Connection& c) { return c.fd == -1; });
        if (polled[1].revents & POLLIN) {
            acceptAll(now);
        }
    }
    for (Connection& connection : connections_) {
        ::close(connection.fd);
    }
    connections_.clear();
    return true;
}

std::size_t HttpService::bufferCap() const {
    return options_.limits.maxHeaderBytes + options_.limits.maxBodyBytes + 4;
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

void HttpService::acceptAll(Clock::time_point now) {
    for (;;) {
        const int fd = ::accept4(listeningFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1) {
            return;  // none left (EAGAIN), or one that vanished before it was taken
        }
        if (connections_.size() >= options_.maxConnections) {
            evictOne();
        }
        // Answers go out in one write each; without this a kept-alive connection waits for the
        // client's delayed acknowledgement before its next answer.
        const int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        Connection connection;
        connection.fd = fd;
        enter(connection, Phase::Idle, now);
        connections_.push_back(std::move(connection));
    }
}

void HttpService::evictOne() {
    // The longest-idle kept-alive connection goes first, then the slowest request, then the
    // answer waiting longest: a newcomer always gets a place.
    const auto worse = [](const Connection& a, const Connection& b) {
        if (a.phase != b.phase) {
            return a.phase < b.phase;
        }
        return a.since < b.since;
    };
    const auto victim = std::min_element(connections_.begin(), connections_.end(), worse);
    ::close(victim->fd);
    connections_.erase(victim);
}

void HttpService::enter(Connection& connection, Phase phase, Clock::time_point now) {
    connection.phase = phase;
    connection.since = now;
    const int limitMs = phase == Phase::Idle      ? options_.idleTimeoutMs
                        : phase == Phase::Reading ? options_.requestDeadlineMs
                                                  : options_.writeDeadlineMs;
    connection.deadline = now + std::chrono::milliseconds(limitMs);
}

bool HttpService::receive(Connection& connection, Clock::time_point now) {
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
    return serveBuffered(connection, now);
}

bool HttpService::serveBuffered(Connection& connection, Clock::time_point now) {
    connection.pendingInput = false;
    if (connection.in.empty()) {
        return true;
    }
    const HttpRequest request = parseHttpRequest(connection.in, options_.limits);
    switch (request.state) {
        case HttpRequest::State::Incomplete:
            if (connection.phase == Phase::Idle) {
                enter(connection, Phase::Reading, now);
                connection.continueSent = false;
            }
            if (request.headerComplete && request.expectsContinue && !connection.continueSent) {
                connection.continueSent = true;
                const std::string interim = httpError(100);
                // Best effort: a client that cannot take these few bytes sends its body anyway.
                [[maybe_unused]] const ssize_t ignored =
                    ::send(connection.fd, interim.data(), interim.size(), MSG_NOSIGNAL);
            }
            return true;
        case HttpRequest::State::Bad:
            connection.in.clear();
            connection.out = httpError(request.status);
            connection.closeAfterWrite = true;
            break;
        case HttpRequest::State::Complete: {
            const std::string body = connection.in.substr(request.bodyOffset, request.bodyLength);
            connection.in.erase(0, request.totalLength);
            connection.out = answer(request, body);
            connection.closeAfterWrite = !request.keepAlive;
            break;
        }
    }
    connection.sent = 0;
    enter(connection, Phase::Writing, now);
    return flush(connection, now);
}

std::string HttpService::answer(const HttpRequest& request, const std::string& body) const {
    if (request.target != "/RPC2") {
        return httpResponse(404, {}, {}, request.keepAlive);
    }
    if (request.method != "POST") {
        return httpResponse(405, {}, {}, request.keepAlive);
    }
    try {
        return httpResponse(200, "text/xml", handler_(body), request.keepAlive);
    } catch (const std::exception&) {
        return httpResponse(500, {}, {}, request.keepAlive);
    }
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
    if (connection.closeAfterWrite) {
        return false;
    }
    connection.out.clear();
    connection.out.shrink_to_fit();
    connection.sent = 0;
    enter(connection, Phase::Idle, now);
    // A request that came right behind the last one waits for the next turn: one request per
    // connection and turn, so a client that pipelines thousands cannot hold the others up.
    connection.pendingInput = !connection.in.empty();
    if (!connection.pendingInput) {
        connection.in.shrink_to_fit();  // an idle connection holds no buffer
    }
    return true;
}
