#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Message = std::vector<std::uint8_t>;

// A name in wire form, without compression: "a.bc" -> 01 'a' 02 'b' 'c' 00.
inline Message encodedName(const std::string& name) {
    Message wire;
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        wire.push_back(static_cast<std::uint8_t>(dot - start));
        wire.insert(wire.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    wire.push_back(0);
    return wire;
}

inline void put16(Message& message, std::uint16_t value) {
    message.push_back(static_cast<std::uint8_t>(value >> 8));
    message.push_back(static_cast<std::uint8_t>(value));
}

// One record of an answer, as a name server writes it.
struct Record {
    Message owner;  // wire form; {0xC0, 0x0C} points at the question's name
    std::uint16_t type = 1;
    Message data;
    std::uint16_t recordClass = 1;
};

inline Record aRecord(Message owner, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {std::move(owner), 1, {a, b, c, d}};
}

inline const Message kQuestionName = {0xC0, 0x0C};

// The reply a name server gives to `query`: the same id and question, the response code, the
// records; `flags` added to the header's (0x0200: truncated).
inline Message replyTo(const Message& query, std::uint16_t responseCode, const std::vector<Record>& answers = {},
                       std::uint16_t flags = 0) {
    Message reply(query.begin(), query.begin() + 2);
    put16(reply, static_cast<std::uint16_t>(0x8180 | flags | responseCode));
    put16(reply, 1);
    put16(reply, static_cast<std::uint16_t>(answers.size()));
    put16(reply, 0);
    put16(reply, 0);
    reply.insert(reply.end(), query.begin() + 12, query.end());
    for (const Record& record : answers) {
        reply.insert(reply.end(), record.owner.begin(), record.owner.end());
        put16(reply, record.type);
        put16(reply, record.recordClass);
        reply.insert(reply.end(), {0, 0, 0, 60});
        put16(reply, static_cast<std::uint16_t>(record.data.size()));
        reply.insert(reply.end(), record.data.begin(), record.data.end());
    }
    return reply;
}

// The name a query asks for ("robot.plant.example") and its type ("A", "AAAA", or the number).
inline std::string askedFor(const Message& query) {
    std::string name;
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        if (!name.empty()) {
            name += '.';
        }
        name.append(query.begin() + static_cast<long>(at) + 1, query.begin() + static_cast<long>(at) + 1 + query[at]);
        at += 1 + query[at];
    }
    const int type = at + 2 < query.size() ? query[at + 1] << 8 | query[at + 2] : -1;
    return name + (type == 1 ? " A" : type == 28 ? " AAAA" : " " + std::to_string(type));
}

// A name server on a loopback address, UDP and TCP on one port, on a thread of its own: each
// query is answered by the script with the datagrams to send back (none: silence). A reply
// marked fromElsewhere goes out of another socket, as a forger off the path would send it.
// Every query it saw is recorded; every wait is bounded, and the destructor ends it.
class FakeNameServer {
public:
    struct Send {
        Message bytes;
        bool fromElsewhere = false;
    };
    using Script = std::function<std::vector<Send>(const Message& query, bool overTcp)>;

    explicit FakeNameServer(Script script, const char* address = "127.0.0.1", unsigned short port = 0)
        : script_(std::move(script)) {
        // UDP and TCP on one port number: a free UDP port's number may be taken for TCP by
        // another program of the machine, so a few are tried.
        for (int attempt = 0; attempt < 50 && tcp_ < 0; ++attempt) {
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &where.sin_addr);
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (::bind(udp_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
                throw std::runtime_error("cannot bind the fake name server");
            }
            socklen_t length = sizeof where;
            ::getsockname(udp_, reinterpret_cast<sockaddr*>(&where), &length);
            tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int reuse = 1;
            ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            if (::bind(tcp_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(tcp_, 4) != 0) {
                ::close(tcp_);
                ::close(udp_);
                tcp_ = -1;
                if (port != 0) {
                    throw std::runtime_error("cannot listen on the fake name server's port");
                }
                continue;
            }
            port_ = ntohs(where.sin_port);
        }
        if (tcp_ < 0) {
            throw std::runtime_error("no port free for both UDP and TCP");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeNameServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        thread_.join();
        ::close(udp_);
        ::close(tcp_);
    }
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;

    unsigned short port() const { return port_; }
    // "name TYPE" of every query, "tcp:" before those that came over TCP.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void note(const Message& query, bool overTcp) {
        std::lock_guard lock(mutex_);
        asked_.push_back((overTcp ? "tcp:" : "") + askedFor(query));
    }

    void serve() {
        while (!stopping()) {
            pollfd watched[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (::poll(watched, 2, 20) <= 0) {
                continue;
            }
            if (watched[0].revents & POLLIN) {
                answerDatagram();
            }
            if (watched[1].revents & POLLIN) {
                answerStream();
            }
        }
    }

    void answerDatagram() {
        Message query(65535);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(udp_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0) {
            return;
        }
        query.resize(static_cast<std::size_t>(got));
        note(query, false);
        for (const Send& send : script_(query, false)) {
            int out = udp_;
            if (send.fromElsewhere) {
                out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            }
            ::sendto(out, send.bytes.data(), send.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            if (out != udp_) {
                ::close(out);
            }
        }
    }

    // Reads exactly `size` bytes within a second.
    static bool readAll(int fd, std::uint8_t* bytes, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 1000) <= 0) {
                return false;
            }
            const ssize_t got = ::recv(fd, bytes + done, size - done, 0);
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    void answerStream() {
        const int connection = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        std::uint8_t size[2] = {};
        if (readAll(connection, size, 2)) {
            Message query(static_cast<std::size_t>(size[0] << 8 | size[1]));
            if (readAll(connection, query.data(), query.size())) {
                note(query, true);
                for (const Send& send : script_(query, true)) {
                    Message framed;
                    put16(framed, static_cast<std::uint16_t>(send.bytes.size()));
                    framed.insert(framed.end(), send.bytes.begin(), send.bytes.end());
                    ::send(connection, framed.data(), framed.size(), MSG_NOSIGNAL);
                }
            }
        }
        ::close(connection);
    }

    Script script_;
    int udp_ = -1;
    int tcp_ = -1;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::string> asked_;
    std::thread thread_;
};
