// The service's HTTP side in-process, with short deadlines and few places.
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/httpService.h"

namespace {

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A mismatch here does not stop the caller, because gtest's fatal ASSERT forms need a void
    // function and this one returns the descriptor. Success only shows that the kernel queued the
    // connection, since that can happen before the service accepts it.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// What arrives within waitMs, or until the server closes ("<closed>" appended then).
std::string receiveFor(int fd, int waitMs) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watch{fd, POLLIN, 0};
        // Polling in 10 ms slices gets the deadline looked at again even when nothing arrives.
        if (poll(&watch, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // An orderly end (0) and an error such as a reset (-1) both give the same marker.
            if (n <= 0) {
                return out + "<closed>";
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A complete answer does not end the wait early, so on a connection that stays open this takes
    // the whole waitMs.
    return out;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process. A failed ASSERT leaves only this helper, and the calling test goes on.
void sendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string call(const std::string& body) {
    return "POST /RPC2 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Tests compare this byte for byte, so a header added, dropped or reordered in the service's
// answers has to be matched here.
std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// A service on a loopback port, echoing each call's body in brackets, run on a thread.
class Served : public ::testing::Test {
protected:
    void serve(ServiceOptions options) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0, so the kernel picks a free port, and getsockname reads it back for
        // port_. Listening starts before the service thread does, so the probe's connect can queue
        // early.
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        service_ = std::make_unique<HttpService>(
            listener_, [](const std::string& body) { return "[" + body + "]"; }, options);
        thread_ = std::thread([this] { EXPECT_TRUE(service_->run()); });
        // run() has its wake-up descriptor once it serves: a first answer shows that.
        const int probe = connectTo(port_);
        sendAll(probe, call("up"));
        // The 15 characters are exactly the status line's "HTTP/1.1 200 OK".
        EXPECT_EQ(receiveFor(probe, 2000).substr(0, 15), "HTTP/1.1 200 OK");
        // Closed so that the probe does not take up a place in tests that set maxConnections as
        // low as 2.
        close(probe);
    }
    void TearDown() override {
        // service_ is null when an ASSERT in serve() failed before it was made. Otherwise stop()
        // must come before join(), which waits for run() to return, and the listener is closed
        // only after the thread is done with it.
        if (service_) {
            service_->stop();
            thread_.join();
        }
        close(listener_);
    }
    int port_ = 0;

private:
    int listener_ = -1;
    std::unique_ptr<HttpService> service_;
    std::thread thread_;
};

}  // namespace

TEST_F(Served, KeepsConnectionsAliveAnswersPipelinedCallsInOrderAndRefusesOtherPaths) {
    serve({});
    const int fd = connectTo(port_);
    sendAll(fd, call("one"));
    EXPECT_EQ(receiveFor(fd, 200), answer("[one]"));
    // One send carries four requests, so the exact comparison below also proves their order. The
    // 405 must leave the connection open for the last request, which is HTTP/1.0 without
    // keep-alive and so comes last: its answer ends the connection.
    sendAll(fd, call("two") + call("three") + "GET /RPC2 HTTP/1.1\r\n\r\n" + "POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(receiveFor(fd, 300), answer("[two]") + answer("[three]") +
                                       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"
                                       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n<closed>");
    close(fd);
}

TEST_F(Served, DeadlinesAndANewcomerFreeThePlacesThatClientsHold) {
    ServiceOptions options;
    options.maxConnections = 2;
    // Far below the idle timeout, so the two bytes sent on dripping run out of time while idle is
    // still well within its 5000 ms.
    options.requestDeadlineMs = 150;
    options.idleTimeoutMs = 5000;
    options.writeDeadlineMs = 150;
    serve(options);

    // The slow request is closed at its deadline; the idle one stays open.
    const int idle = connectTo(port_);
    const int dripping = connectTo(port_);
    sendAll(dripping, "PO");
    EXPECT_EQ(receiveFor(dripping, 1000), "<closed>");

    // With both places taken, a newcomer takes the place of the longest-idle client.
    const int second = connectTo(port_);
    // Gives the service time to take second in before newcomer connects and both places are full.
    usleep(20000);
    const int newcomer = connectTo(port_);
    sendAll(newcomer, call("new"));
    EXPECT_EQ(receiveFor(newcomer, 200), answer("[new]"));
    EXPECT_EQ(receiveFor(idle, 100), "<closed>");
    sendAll(second, call("second"));
    EXPECT_EQ(receiveFor(second, 200), answer("[second]"));

    // A client that never reads its answers is dropped at the write deadline.
    const int hoarder = connectTo(port_);
    const std::string calls = [] {
        std::string many;
        // Each call is 44 header bytes plus 200 of body, so the whole is 20000 * 244 = 4,880,000
        // bytes.
        for (int i = 0; i < 20000; ++i) {
            many += call(std::string(200, 'x'));
        }
        return many;
    }();
    std::size_t offset = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < until) {
        pollfd watch{hoarder, POLLOUT, 0};
        if (poll(&watch, 1, 20) > 0) {
            // Without MSG_DONTWAIT a send into full buffers could block, and the 3 s limit would
            // not be checked.
            const ssize_t n = send(hoarder, calls.data() + offset, std::min<std::size_t>(65536, calls.size() - offset),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            // EAGAIN only means the buffers are full for now; another error means the service has
            // ended the connection.
            dropped = n < 0 && errno != EAGAIN;
            // Partial sends resume at the next unsent byte. The text holds whole calls, so
            // wrapping to 0 starts a new call and the stream stays well formed: at offset
            // 4,849,664 the last 30,336 bytes go out, then it starts over.
            offset = n > 0 ? (offset + static_cast<std::size_t>(n)) % calls.size() : offset;
        }
    }
    EXPECT_TRUE(dropped) << "a client that never reads was kept";
    for (const int fd : {idle, dripping, second, newcomer, hoarder}) {
        close(fd);
    }
}
