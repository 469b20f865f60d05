#include "rtsi/hostLookup.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtsi/dnsMessage.h"

using boost::asio::ip::address;
using dns::Answer;
using dns::RecordType;
using Clock = std::chrono::steady_clock;

namespace {

// A hosts file is kilobytes; one of blocking lists can be megabytes. Past this it is not read.
constexpr std::size_t kMaxFileBytes = 4 << 20;
constexpr std::size_t kMaxMessage = 65535;
constexpr auto kWaitSlice = std::chrono::milliseconds(250);

// A small system file as text; "" when it is missing, not a regular file, or far too large.
std::string readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= kMaxFileBytes) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t size = 0;
        while (size < text.size()) {
            const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            size += static_cast<std::size_t>(got);
        }
        text.resize(size);
    }
    ::close(fd);
    return text;
}

// Closes a socket on every path out.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` until `until`; false when the time ran out or the wait failed.
bool awaitReady(int fd, short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd watch{fd, events, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

std::uint16_t randomId() {
    // An id no one off the path can guess, beside the random source port the kernel picks.
    std::uint16_t id = 0;
    if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id) {
        id = static_cast<std::uint16_t>(Clock::now().time_since_epoch().count() * 2654435761u);
    }
    return id;
}

// A socket to the server, connected: the kernel then delivers datagrams from that server only.
int connectedSocket(const address& server, unsigned short port, int type) {
    const boost::asio::ip::udp::endpoint endpoint(server, port);
    const int fd = ::socket(endpoint.protocol().family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Query {
    std::uint16_t id;
    std::vector<std::uint8_t> bytes;
    const std::string& name;
    RecordType type;
};

// One query over UDP: the first datagram that answers it, or nothing by `until`. Datagrams
// that answer something else (an old query, a forgery) are passed over.
std::optional<Answer> askOverUdp(const address& server, unsigned short port, const Query& query,
                                 Clock::time_point until) {
    const Socket socket(connectedSocket(server, port, SOCK_DGRAM));
    if (socket.get() < 0 || ::send(socket.get(), query.bytes.data(), query.bytes.size(), 0) < 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> message(kMaxMessage);
    while (awaitReady(socket.get(), POLLIN, until)) {
        const ssize_t got = ::recv(socket.get(), message.data(), message.size(), 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            // Nothing listens there (the port is closed): as good as a failed server.
            return errno == ECONNREFUSED ? std::optional<Answer>(Answer{Answer::Kind::serverFailed, {}, false})
                                         : std::nullopt;
        }
        Answer answer = dns::readAnswer(std::span(message.data(), static_cast<std::size_t>(got)), query.id,
                                        query.name, query.type);
        if (answer.kind != Answer::Kind::notOurs) {
            return answer;
        }
    }
    return std::nullopt;
}

// Sends or receives all of `bytes` by `until`.
bool transfer(int fd, bool sending, std::uint8_t* bytes, std::size_t size, Clock::time_point until) {
    std::size_t done = 0;
    while (done < size) {
        if (!awaitReady(fd, sending ? POLLOUT : POLLIN, until)) {
            return false;
        }
        const ssize_t moved = sending ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL)
                                      : ::recv(fd, bytes + done, size - done, 0);
        if (moved == 0 || (moved < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        done += static_cast<std::size_t>(std::max<ssize_t>(moved, 0));
    }
    return true;
}

// The same query over TCP, for an answer that did not fit into a datagram.
std::optional<Answer> askOverTcp(const address& server, unsigned short port, const Query& query,
                                 Clock::time_point until) {
    const Socket socket(connectedSocket(server, port, SOCK_STREAM));
    int failure = 0;
    socklen_t length = sizeof failure;
    if (socket.get() < 0 || !awaitReady(socket.get(), POLLOUT, until) ||
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(query.bytes.size() >> 8),
                                        static_cast<std::uint8_t>(query.bytes.size())};
    framed.insert(framed.end(), query.bytes.begin(), query.bytes.end());
    std::uint8_t size[2] = {};
    if (!transfer(socket.get(), true, framed.data(), framed.size(), until) ||
        !transfer(socket.get(), false, size, sizeof size, until)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> message(static_cast<std::size_t>(size[0] << 8 | size[1]));
    if (!transfer(socket.get(), false, message.data(), message.size(), until)) {
        return std::nullopt;
    }
    Answer answer = dns::readAnswer(message, query.id, query.name, query.type);
    return answer.kind == Answer::Kind::notOurs ? std::nullopt : std::optional<Answer>(answer);
}

// Asks the servers in turn, each for its time, for as many rounds as configured: the first
// answer that settles it (addresses, no data, no such name). Otherwise serverFailed when a
// server answered without settling it, notOurs when none answered at all.
Answer askServers(const std::string& name, RecordType type, const ResolverConfig& config,
                  const HostLookupOptions& options, Clock::time_point deadline) {
    Answer unsettled;
    for (int attempt = 0; attempt < config.attempts; ++attempt) {
        for (const address& server : config.nameservers) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                return unsettled;
            }
            const Clock::time_point until = std::min(deadline, now + std::chrono::seconds(config.timeoutS));
            const std::uint16_t id = randomId();
            const std::optional<std::vector<std::uint8_t>> bytes = dns::buildQuery(id, name, type);
            if (!bytes) {
                return Answer{Answer::Kind::noSuchName, {}, false};  // no such name can be asked, nor exist
            }
            const Query query{id, *bytes, name, type};
            std::optional<Answer> answer = askOverUdp(server, options.dnsPort, query, until);
            if (answer && answer->truncated && answer->addresses.empty()) {
                answer = askOverTcp(server, options.dnsPort, query, until);
            }
            if (!answer) {
                continue;
            }
            switch (answer->kind) {
                case Answer::Kind::addresses:
                case Answer::Kind::noData:
                case Answer::Kind::noSuchName:
                    return *answer;
                default:
                    unsettled.kind = Answer::Kind::serverFailed;
            }
        }
    }
    return unsettled;
}

}  // namespace

LookupResult lookUpHost(const std::string& host, const HostLookupOptions& options, Clock::time_point deadline) {
    if (const std::optional<address> numeric = numericAddress(host)) {
        return std::vector<address>{*numeric};
    }
    if (!dns::buildQuery(0, host, RecordType::a)) {
        return LookupResult(boost::asio::error::host_not_found);  // empty, or no name at all
    }
    std::vector<address> found = hostsFileAddresses(readSmallFile(options.hosts), host);
    const ResolverConfig config = found.empty() ? parseResolvConf(readSmallFile(options.resolvConf)) : ResolverConfig{};
    bool serversFailed = false;
    bool nameExists = false;
    for (const std::string& name : found.empty() ? candidateNames(host, config) : std::vector<std::string>{}) {
        // IPv6 only for a name without an IPv4 address: the link is IPv4 first, and a server
        // that drops queries for AAAA then costs no time.
        for (const RecordType type : {RecordType::a, RecordType::aaaa}) {
            const Answer answer = askServers(name, type, config, options, deadline);
            if (answer.kind == Answer::Kind::addresses) {
                found = answer.addresses;
                break;
            }
            if (answer.kind == Answer::Kind::notOurs) {
                // No server said a word: the other names would only wait out the same silence.
                return LookupResult(boost::asio::error::timed_out);
            }
            serversFailed = serversFailed || answer.kind == Answer::Kind::serverFailed;
            nameExists = nameExists || answer.kind == Answer::Kind::noData;
            if (answer.kind != Answer::Kind::noData) {
                break;
            }
        }
        if (!found.empty()) {
            break;
        }
    }
    if (found.empty()) {
        return LookupResult(serversFailed ? boost::asio::error::host_not_found_try_again
                            : nameExists  ? boost::asio::error::no_data
                                          : boost::asio::error::host_not_found);
    }
    std::stable_partition(found.begin(), found.end(), [](const address& a) { return a.is_v4(); });
    return found;
}

LookupResult lookUpOutside(const std::string& host, const HostLookupOptions& options,
                           const std::function<void()>& whileWaiting) {
    if (const std::optional<address> numeric = numericAddress(host)) {
        return std::vector<address>{*numeric};
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.deadlineMs);
    std::future<LookupResult> pending;
    try {
        pending = std::async(std::launch::async, [host, options, deadline] { return lookUpHost(host, options, deadline); });
    } catch (const std::system_error&) {
        return lookUpHost(host, options, deadline);  // no thread to be had: here, still within the deadline
    }
    while (pending.wait_for(kWaitSlice) != std::future_status::ready) {
        if (whileWaiting) {
            whileWaiting();
        }
    }
    return pending.get();
}
