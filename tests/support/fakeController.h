/*
 * Runs a small TCP server inside the test process: one thread accepts connections and starts a
 * further thread for each client it keeps. Each client thread alternates between sending the
 * current outputs, once its client has started, and handling at most one incoming package.
 * Packages in both directions are a two-byte big-endian length that counts the whole package, a
 * command byte, then the body. The test thread steers this through atomics and through vectors
 * guarded by one mutex, so settings can change while clients are connected.
 */
#pragma once

// A minimal controller for engine and feedback tests, on raw sockets: accepts connections on
// 127.0.0.1, accepts the version, answers every subscription with one recipe id (1 unless told) and VECTOR6D
// types, accepts start, streams nothing unless asked, and records the six doubles of every
// data package it receives. Deliberately separate from the client's own framing code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeController {
public:
    FakeController() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because acceptLoop() polls listener_ at once.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~FakeController() {
        // The order matters. The acceptor is joined first since it appends to clients_, which is
        // then walked without the lock. dropClients() releases the mutex before the joins, as each
        // serve() needs it to finish.
        stopping_ = true;
        acceptor_.join();
        dropClients();
        for (auto& t : clients_) {
            t.join();
        }
        ::close(listener_);
    }

    int port() const { return port_; }

    // Streams output data packages of recipe 1 (two VECTOR6D items) to every started client.
    void streamOutputs(std::vector<double> twelveValues) {
        // Client threads copy this on their next round; an empty vector stops the streaming.
        std::lock_guard lock(mutex_);
        outputs_ = std::move(twelveValues);
    }

    // The recipe id that subscriptions are answered with and output packages carry (default 1).
    void answerRecipeId(std::uint8_t id) { recipeId_ = id; }

    // The next n connections are closed as soon as they are accepted (an interface restarting).
    void refuseNext(int n) { refuseNext_ = n; }

    // Only shuts the sockets down. Each serve() then sees the end of its connection, removes its
    // descriptor and closes it; new connections are still accepted.
    void dropClients() {
        std::lock_guard lock(mutex_);
        for (int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    std::vector<std::vector<double>> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Refused connections count too.
    int connections() const { return accepted_; }

    // Waits (bounded) until predicate holds; returns whether it did.
    bool waitFor(const std::function<bool()>& predicate, int timeoutMs = 5000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Tested before the deadline, so a condition that already holds returns at once. No lock
        // is held here, so the predicate may call received().
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd watch{listener_, POLLIN, 0};
            // The 20 ms limit lets the loop notice stopping_ when nobody connects.
            if (::poll(&watch, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            if (refuseNext_ > 0) {
                --refuseNext_;
                ++accepted_;
                ::close(fd);
                continue;
            }
            std::lock_guard lock(mutex_);
            // Listed before its thread starts, so the removal at the end of serve() finds it.
            fds_.push_back(fd);
            ++accepted_;
            clients_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Collects n bytes however TCP splits them. False means stopping, a closed connection or a
    // receive error, and out may then be partly filled.
    static bool readExactly(int fd, std::uint8_t* out, std::size_t n, const std::atomic<bool>& stopping) {
        std::size_t got = 0;
        while (got < n) {
            pollfd watch{fd, POLLIN, 0};
            const int ready = ::poll(&watch, 1, 20);
            if (stopping) {
                return false;
            }
            if (ready <= 0) {
                continue;
            }
            const ssize_t count = ::recv(fd, out + got, n - got, 0);
            if (count <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(count);
        }
        return true;
    }

    // The length includes its own two bytes and the command: a 97-byte body gives 100, sent as
    // 0x00 0x64. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
    static void sendPackage(int fd, std::uint8_t command, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> p{static_cast<std::uint8_t>((body.size() + 3) >> 8),
                                    static_cast<std::uint8_t>((body.size() + 3) & 0xFF), command};
        p.insert(p.end(), body.begin(), body.end());
        ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    }

    // Reverses the bytes for a little-endian host; memcpy avoids an unaligned or aliased read.
    static double bigEndianDouble(const std::uint8_t* p) {
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = p[7 - i];
        }
        double value;
        std::memcpy(&value, bytes, 8);
        return value;
    }

    void serve(int fd) {
        bool started = false;
        for (;;) {
            if (started) {
                std::vector<double> outputs;
                {
                    // Held only for the copy, so a slow send does not block the other clients or
                    // the test.
                    std::lock_guard lock(mutex_);
                    outputs = outputs_;
                }
                if (!outputs.empty()) {
                    std::vector<std::uint8_t> body{recipeId_.load()};
                    for (double v : outputs) {
                        std::uint8_t raw[8];
                        std::memcpy(raw, &v, 8);
                        for (int i = 7; i >= 0; --i) {
                            body.push_back(raw[i]);
                        }
                    }
                    sendPackage(fd, 85, body);
                }
            }
            pollfd watch{fd, POLLIN, 0};
            // Once started, the 4 ms wait paces the output on an idle line; an incoming package
            // ends it early.
            if (::poll(&watch, 1, started ? 4 : 20) < 0 || stopping_) {
                break;
            }
            // A hang-up passes this check so that readExactly() can see the closed connection and
            // end the loop.
            if (!(watch.revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            std::uint8_t header[3];
            if (!readExactly(fd, header, 3, stopping_)) {
                break;
            }
            const std::size_t size = static_cast<std::size_t>(header[0] << 8 | header[1]);
            // A length below 3 would wrap round in the unsigned subtraction, so it counts as an
            // empty body.
            std::vector<std::uint8_t> body(size >= 3 ? size - 3 : 0);
            if (!body.empty() && !readExactly(fd, body.data(), body.size(), stopping_)) {
                break;
            }
            switch (header[2]) {
                case 86: sendPackage(fd, 86, {1}); break;
                case 73:
                case 79: {
                    std::vector<std::uint8_t> reply{recipeId_.load()};
                    // Command 73 is answered with one vector, 79 with two, matching the twelve
                    // output values.
                    const std::string types = header[2] == 73 ? "VECTOR6D" : "VECTOR6D,VECTOR6D";
                    reply.insert(reply.end(), types.begin(), types.end());
                    sendPackage(fd, header[2], reply);
                    break;
                }
                // The reply goes out before started is set, so no output package can precede it.
                case 83: sendPackage(fd, 83, {1}); started = true; break;
                case 85:
                    // One recipe id byte and six doubles: 1 + 6 * 8 = 49. Other sizes are ignored,
                    // and the id is not checked.
                    if (body.size() == 49) {
                        std::vector<double> values;
                        for (int i = 0; i < 6; ++i) {
                            values.push_back(bigEndianDouble(body.data() + 1 + 8 * i));
                        }
                        std::lock_guard lock(mutex_);
                        received_.push_back(values);
                    }
                    break;
                default: break;
            }
        }
        // Removal and close share the lock, so dropClients() cannot shut down a descriptor number
        // that has since been reused.
        std::lock_guard lock(mutex_);
        for (auto it = fds_.begin(); it != fds_.end(); ++it) {
            if (*it == fd) {
                fds_.erase(it);
                break;
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<std::uint8_t> recipeId_{1};
    std::atomic<int> refuseNext_{0};
    // Guards fds_, outputs_ and received_; mutable so that received() can be const.
    mutable std::mutex mutex_;
    std::vector<int> fds_;
    // Threads of ended connections stay here until the destructor joins them.
    std::vector<std::thread> clients_;
    std::vector<double> outputs_;
    std::vector<std::vector<double>> received_;
    std::thread acceptor_;
};
