/*
 * Builds byte strings for RTSI client tests and plays the controller's end of a TCP connection
 * against that client. A test composes packages with the byte helpers, hands them to a scripted
 * peer as steps, connects the client to the port the kernel chose, and compares what the peer
 * recorded. The peer listens before its constructor returns, so the client may connect straight
 * away. Close the client before joining the peer; otherwise the join lasts until the peer's own
 * waits run out.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "log/logCapture.h"
#include "rtsi/rtsi.h"

using Bytes = std::vector<std::uint8_t>;

// "00 05 56" -> {0x00, 0x05, 0x56}; blanks are ignored.
inline Bytes hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    // An odd last digit is dropped: "00 0" has three digits and yields one byte. A pair that does
    // not start with a hex digit makes std::stoul throw.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline Bytes text(const std::string& characters) { return Bytes(characters.begin(), characters.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A package as the controller frames it: big-endian size (header included), command, body.
inline Bytes package(std::uint8_t command, const Bytes& body = {}) {
    // The 3 is two size bytes plus the command. An empty body gives 00 03 and the command; a
    // 300-byte body gives 303, sent as 01 2F. The size has 16 bits, so a body may hold at most
    // 65532 bytes.
    const std::size_t size = body.size() + 3;
    return concat({Bytes{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size & 0xff), command}, body});
}

inline Bytes bigEndianDoubles(std::initializer_list<double> values) {
    Bytes bytes;
    for (double value : values) {
        std::uint8_t raw[8];
        std::memcpy(raw, &value, sizeof raw);
        // Reading from the highest address down gives big-endian order on a little-endian host:
        // 1.0 comes out as 3F F0 followed by six zero bytes.
        for (int i = 7; i >= 0; --i) {
            bytes.push_back(raw[i]);
        }
    }
    return bytes;
}

// The controller side of one connection on 127.0.0.1, run on a thread of its own: it follows a
// script (send bytes, wait until some bytes have arrived, close its sending side), then records
// everything until the client closes. What it received is read after join(), so the two
// threads never share data while it runs. Every wait is bounded.
class ScriptedPeer {
public:
    struct Step {
        enum Kind { Send, AwaitReceived, ShutdownWrite } kind;
        Bytes bytes;
        std::size_t count = 0;
    };

    static Step send(Bytes bytes) { return {Step::Send, std::move(bytes), 0}; }
    // The count is a total since the connection began, not a number per step: awaiting 10 and
    // later 15 waits for only 5 more bytes the second time.
    static Step awaitReceived(std::size_t count) { return {Step::AwaitReceived, {}, count}; }
    static Step shutdownWrite() { return {Step::ShutdownWrite, {}, 0}; }

    explicit ScriptedPeer(std::vector<Step> steps = {}) : steps_(std::move(steps)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname reads back. If any of the
        // three calls fails, port_ stays 0 and run() returns at once.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 1) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        // Started last, because run() reads steps_, listener_ and port_ without a lock.
        thread_ = std::thread([this] { run(); });
    }

    // Closing after the reply shuts down only the sending side: the client sees the end of the
    // stream, while its own bytes are still recorded.
    ScriptedPeer(Bytes reply, bool closeAfterSending = false)
        : ScriptedPeer(closeAfterSending ? std::vector<Step>{send(std::move(reply)), shutdownWrite()}
                                         : std::vector<Step>{send(std::move(reply))}) {}

    ~ScriptedPeer() {
        // The thread may still be polling the listener, so it must end before the descriptor is
        // closed. Destroying a joinable std::thread would also terminate the program.
        join();
        ::close(listener_);
    }

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return port_; }

    // Waits for the peer's end: the client must have closed its side (or the peer gives up).
    const Bytes& join() {
        // Makes repeated calls harmless: the destructor joins again after a test already has.
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

private:
    static constexpr int kWaitMs = 5000;

    // Returns false alike for a timeout, an error and the client's end of stream; callers just
    // stop reading.
    bool receiveSome(int fd, int timeoutMs) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, timeoutMs) <= 0) {
            return false;
        }
        std::uint8_t chunk[65536];
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) {
            return false;
        }
        received_.insert(received_.end(), chunk, chunk + count);
        return true;
    }

    void run() {
        pollfd watch{listener_, POLLIN, 0};
        if (port_ == 0 || ::poll(&watch, 1, kWaitMs) <= 0) {
            return;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        for (const Step& step : steps_) {
            if (step.kind == Step::Send) {
                std::size_t sent = 0;
                while (sent < step.bytes.size()) {
                    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                    // write to a closed connection into an error instead of a SIGPIPE that would
                    // kill the test process. A failure ends this step, not the script.
                    const ssize_t count = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
                    if (count <= 0) {
                        break;
                    }
                    sent += static_cast<std::size_t>(count);
                }
            } else if (step.kind == Step::AwaitReceived) {
                while (received_.size() < step.count && receiveSome(fd, kWaitMs)) {
                }
            } else {
                ::shutdown(fd, SHUT_WR);
            }
        }
        // The deadline is checked only between receives, and each may itself wait kWaitMs, so this
        // phase can last nearly 10 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline && receiveSome(fd, kWaitMs)) {
        }
        ::close(fd);
    }

    std::vector<Step> steps_;
    int listener_ = -1;
    int port_ = 0;
    Bytes received_;
    std::thread thread_;
};

inline Rtsi::Outcome connectTo(Rtsi& rtsi, const ScriptedPeer& peer) { return rtsi.connect("127.0.0.1", peer.port()); }

inline Bytes bytesOf(const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return Bytes(bytes, bytes + count);
}
