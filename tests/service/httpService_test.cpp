// The service's HTTP side in-process, with short deadlines and few places.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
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

int connectTo(int port, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// What arrives within waitMs, or until the server closes ("<closed>" or "<reset>" appended
// then), with the Date fields taken out.
std::string withoutDates(std::string out) {
    for (std::size_t date = out.find("Date: "); date != std::string::npos; date = out.find("Date: ", date)) {
        out.erase(date, out.find("\r\n", date) + 2 - date);
    }
    return out;
}

// What arrives within waitMs, up to the connection's end ("<closed>", "<reset>"), or until
// `enough` says so of what has come.
std::string receiveFor(int fd, int waitMs, const std::function<bool(const std::string&)>& enough = {}) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline && !(enough && enough(withoutDates(out)))) {
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                out += n == 0 ? "<closed>" : "<reset>";
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return withoutDates(out);
}

// Waits for what a step expects, the whole of it or the connection's end, however slowly the
// service thread gets its turn on a busy machine: the bound is for a service that never
// answers, not a measure of speed.
constexpr int kAnswerBoundMs = 10000;

std::string receiveAsLongAs(int fd, const std::string& expected) {
    return receiveFor(fd, kAnswerBoundMs, [&](const std::string& out) { return out.size() >= expected.size(); });
}

std::string receiveUntilClosed(int fd) { return receiveFor(fd, kAnswerBoundMs); }

void sendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string call(const std::string& body) {
    return "POST /RPC2 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string answer(const std::string& body, const char* connection = "keep-alive") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nConnection: " + connection + "\r\n\r\n" + body;
}

// A service on a loopback port that echoes each request's method, target and body in
// brackets, run on a thread.
class Served : public ::testing::Test {
protected:
    void serve(ServiceOptions options, RequestHandler handler = {}) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        const auto echo = [](const HttpRequest& request) {
            HttpAnswer echoed;
            echoed.contentType = "text/plain";
            echoed.body = request.method == "POST" ? "[" + request.body + "]" : "[" + request.method + " " + request.target + "]";
            return echoed;
        };
        service_ = std::make_unique<HttpService>(listener_, handler ? handler : echo, options);
        thread_ = std::thread([this] { EXPECT_TRUE(service_->run()); });
        // run() has its wake-up descriptor once it serves: a first answer shows that.
        const int probe = connectTo(port_);
        sendAll(probe, "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nup");
        EXPECT_EQ(receiveAsLongAs(probe, "HTTP/1.1 200 OK").substr(0, 15), "HTTP/1.1 200 OK");
        close(probe);
    }
    void TearDown() override {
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

TEST_F(Served, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
    serve({});
    const int fd = connectTo(port_);
    sendAll(fd, call("one"));
    EXPECT_EQ(receiveAsLongAs(fd, answer("[one]")), answer("[one]"));
    sendAll(fd, call("two") + "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nthree\r\n0\r\n\r\n" +
                    "GET /x HTTP/1.1\r\n\r\n" + "POST /x HTTP/1.0\r\nContent-Length: 4\r\n\r\nfour");
    EXPECT_EQ(receiveUntilClosed(fd),
              answer("[two]") + answer("[three]") + answer("[GET /x]") + answer("[four]", "close") + "<closed>");
    close(fd);
}

TEST_F(Served, AsksForTheBodyOnlyWhenItWouldTakeItAndRefusesAnOversizedOneCleanly) {
    ServiceOptions options;
    options.limits.maxBodyBytes = 1000;
    serve(options);

    const int waiting = connectTo(port_);
    sendAll(waiting, "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(receiveAsLongAs(waiting, "HTTP/1.1 100 Continue\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(waiting, "body");
    EXPECT_EQ(receiveAsLongAs(waiting, answer("[body]")), answer("[body]"));
    sendAll(waiting, "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n");
    const std::string refused = receiveUntilClosed(waiting);
    EXPECT_EQ(refused.substr(0, 32), "HTTP/1.1 413 Content Too Large\r\n") << refused;
    EXPECT_TRUE(refused.ends_with("<closed>")) << refused;
    close(waiting);

    // Without asking first: the whole megabyte is sent before the client reads. The service
    // answers, ends its side and reads on, so the client gets the answer and no reset.
    const int eager = connectTo(port_);
    const std::string body(1 << 20, 'x');
    std::thread sender([&] {
        const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(send(eager, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    });
    sender.join();
    const std::string answered = receiveUntilClosed(eager);
    EXPECT_EQ(answered.substr(0, 32), "HTTP/1.1 413 Content Too Large\r\n") << answered;
    EXPECT_TRUE(answered.ends_with("\n<closed>")) << answered;
    close(eager);
}

TEST_F(Served, DeadlinesAnswerSlowRequestsAndNewcomersTakeThePlacesOfClientsThatNeverCalled) {
    ServiceOptions options;
    options.maxConnections = 3;
    options.requestDeadlineMs = 150;
    options.idleTimeoutMs = 5000;
    options.writeDeadlineMs = 150;
    options.lingerMs = 100;
    serve(options);

    // A request that does not come whole in time is answered 408 and closed.
    const int dripping = connectTo(port_);
    sendAll(dripping, "PO");
    const std::string late = receiveUntilClosed(dripping);
    EXPECT_EQ(late.substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n") << late;
    EXPECT_TRUE(late.ends_with("<closed>")) << late;
    close(dripping);

    // A front end that has called keeps its place while bare connections come and go.
    const int frontEnd = connectTo(port_);
    sendAll(frontEnd, call("first"));
    EXPECT_EQ(receiveAsLongAs(frontEnd, answer("[first]")), answer("[first]"));
    int bare[6];
    for (int& fd : bare) {
        fd = connectTo(port_);
        usleep(5000);
    }
    sendAll(frontEnd, call("still here"));
    EXPECT_EQ(receiveAsLongAs(frontEnd, answer("[still here]")), answer("[still here]"));
    EXPECT_EQ(receiveUntilClosed(bare[0]), "<closed>") << "the oldest bare connection gave its place";
    EXPECT_EQ(receiveFor(bare[5], 100), "") << "the newest bare connection is served";

    // With every place taken by front ends that called, the longest idle gives way.
    const int second = connectTo(port_);
    sendAll(second, call("second"));
    EXPECT_EQ(receiveAsLongAs(second, answer("[second]")), answer("[second]"));
    const int third = connectTo(port_);
    sendAll(third, call("third"));
    EXPECT_EQ(receiveAsLongAs(third, answer("[third]")), answer("[third]"));
    const int fourth = connectTo(port_);
    sendAll(fourth, call("fourth"));
    EXPECT_EQ(receiveAsLongAs(fourth, answer("[fourth]")), answer("[fourth]"));
    EXPECT_EQ(receiveUntilClosed(frontEnd), "<closed>");

    // A client that never reads its answers is dropped at the write deadline. Large answers
    // fill the socket buffers between the two in a few hundred, even where each takes long.
    const int hoarder = connectTo(port_);
    const std::string calls = [] {
        std::string many;
        for (int i = 0; i < 1000; ++i) {
            many += call(std::string(8000, 'x'));
        }
        return many;
    }();
    std::size_t offset = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < until) {
        pollfd watch{hoarder, POLLOUT, 0};
        if (poll(&watch, 1, 20) > 0) {
            const ssize_t n = send(hoarder, calls.data() + offset, std::min<std::size_t>(65536, calls.size() - offset),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            dropped = n < 0 && errno != EAGAIN;
            offset = n > 0 ? (offset + static_cast<std::size_t>(n)) % calls.size() : offset;
        }
    }
    EXPECT_TRUE(dropped) << "a client that never reads was kept";
    for (const int fd : bare) {
        close(fd);
    }
    for (const int fd : {frontEnd, second, third, fourth, hoarder}) {
        close(fd);
    }
}

TEST_F(Served, OneAddressHoldsOnlyItsShareOfPlaces) {
    ServiceOptions options;
    options.maxConnections = 10;
    options.maxConnectionsPerAddress = 2;
    serve(options);
    const int frontEnd = connectTo(port_, "127.0.0.1");
    sendAll(frontEnd, call("front end"));
    EXPECT_EQ(receiveAsLongAs(frontEnd, answer("[front end]")), answer("[front end]"));
    // Another machine opens more than its share: its own oldest bare connection gives way.
    const int first = connectTo(port_, "127.0.0.2");
    usleep(20000);
    const int second = connectTo(port_, "127.0.0.2");
    usleep(20000);
    const int third = connectTo(port_, "127.0.0.2");
    EXPECT_EQ(receiveUntilClosed(first), "<closed>");
    sendAll(third, call("third"));
    EXPECT_EQ(receiveAsLongAs(third, answer("[third]")), answer("[third]"));
    sendAll(frontEnd, call("still here"));
    EXPECT_EQ(receiveAsLongAs(frontEnd, answer("[still here]")), answer("[still here]"));
    for (const int fd : {frontEnd, first, second, third}) {
        close(fd);
    }
}

TEST_F(Served, ARequestGivesWayBeforeAFrontEndAndItsHeaderHasAShortDeadline) {
    ServiceOptions options;
    options.maxConnections = 2;
    options.headerDeadlineMs = 300;
    options.requestDeadlineMs = 5000;
    serve(options);
    // A front end, served and idle; a client served once that now drips a request.
    const int frontEnd = connectTo(port_);
    sendAll(frontEnd, call("front end"));
    EXPECT_EQ(receiveAsLongAs(frontEnd, answer("[front end]")), answer("[front end]"));
    const int dripping = connectTo(port_);
    sendAll(dripping, call("once"));
    EXPECT_EQ(receiveAsLongAs(dripping, answer("[once]")), answer("[once]"));
    usleep(20000);
    sendAll(dripping, "POST /RPC2 HTTP/1.1\r\nX-Drip: 1\r\n");
    usleep(50000);
    // A newcomer takes the dripping request's place, not the idle front end's.
    const int newcomer = connectTo(port_);
    EXPECT_EQ(receiveUntilClosed(dripping), "<closed>");
    sendAll(frontEnd, call("still here"));
    EXPECT_EQ(receiveAsLongAs(frontEnd, answer("[still here]")), answer("[still here]"));

    // A header that does not come whole in its time: 408, saying so.
    sendAll(newcomer, "POST /RPC2 HTTP/1.1\r\n");
    const std::string late = receiveUntilClosed(newcomer);
    EXPECT_EQ(late.substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n") << late;
    EXPECT_NE(late.find("the request's header did not arrive within 300 ms"), std::string::npos) << late;
    // A body may take the request's whole time once the header is in.
    const int slowBody = connectTo(port_);
    sendAll(slowBody, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbo");
    usleep(600000);
    sendAll(slowBody, "dy");
    EXPECT_EQ(receiveAsLongAs(slowBody, answer("[body]")), answer("[body]"));
    for (const int fd : {frontEnd, dripping, newcomer, slowBody}) {
        close(fd);
    }
}

TEST_F(Served, TheCheapestClientsAreServedFirstAndEachRequestIsASignOfProgress) {
    // Shared with the service thread, which runs until TearDown, after this body's locals.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> order;
        std::atomic<int> signs{0};
    };
    const auto seen = std::make_shared<Seen>();
    auto& mutex = seen->mutex;
    auto& order = seen->order;
    auto& signs = seen->signs;
    ServiceOptions options;
    options.servingPerTurnMs = 1;  // one request a turn
    options.onProgress = [seen] { ++seen->signs; };
    serve(options, [seen](const HttpRequest& request) {
        if (request.body.starts_with("heavy")) {
            usleep(50000);
        }
        std::lock_guard lock(seen->mutex);
        seen->order.push_back(request.body);
        HttpAnswer answered;
        answered.contentType = "text/plain";
        answered.body = "ok";
        return answered;
    });
    constexpr int kHeavy = 8;
    int heavy[kHeavy];
    for (int& fd : heavy) {
        fd = connectTo(port_);
        sendAll(fd, call("heavy once"));
    }
    const int light = connectTo(port_);
    sendAll(light, call("light once"));
    for (const int fd : heavy) {
        EXPECT_EQ(receiveAsLongAs(fd, answer("ok")), answer("ok"));
    }
    EXPECT_EQ(receiveAsLongAs(light, answer("ok")), answer("ok"));
    {
        std::lock_guard lock(mutex);
        order.clear();
    }
    const int before = signs;
    for (const int fd : heavy) {
        sendAll(fd, call("heavy"));
    }
    sendAll(light, call("light"));
    EXPECT_EQ(receiveAsLongAs(light, answer("ok")), answer("ok"));
    for (const int fd : heavy) {
        EXPECT_EQ(receiveAsLongAs(fd, answer("ok")), answer("ok"));
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), kHeavy + 1u);
    const auto at = std::find(order.begin(), order.end(), "light") - order.begin();
    EXPECT_LE(at, 2) << "the light call waited behind the heavy ones";
    EXPECT_GE(signs - before, kHeavy + 1) << "a sign of progress after every request";
    for (const int fd : heavy) {
        close(fd);
    }
    close(light);
}

TEST_F(Served, LargeAnswersForClientsThatDoNotReadAreBounded) {
    ServiceOptions options;
    options.maxAnswerBytesHeld = 3 * 1024 * 1024 / 2;
    serve(options, [](const HttpRequest& request) {
        HttpAnswer answered;
        answered.body = request.body == "small" ? "small" : std::string(1 << 20, 'x');
        return answered;
    });
    // Two clients ask for a megabyte each and do not read: one is held, the other refused.
    const int first = connectTo(port_, "127.0.0.2");
    sendAll(first, call("large"));
    usleep(100000);
    const int second = connectTo(port_, "127.0.0.3");
    sendAll(second, call("large"));
    const std::string refused = receiveUntilClosed(second);
    EXPECT_EQ(refused.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n") << refused.substr(0, 200);
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos);
    // A small answer still goes out.
    const int third = connectTo(port_);
    sendAll(third, call("small"));
    EXPECT_NE(receiveAsLongAs(third, "HTTP/1.1 200 OK").find("200 OK"), std::string::npos);
    // Once the first has gone, a large answer is made again.
    close(first);
    const std::string again = [&] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int fd = connectTo(port_, "127.0.0.3");
            sendAll(fd, call("large"));
            const std::string head = receiveAsLongAs(fd, "HTTP/1.1 200 OK");
            close(fd);
            if (head.starts_with("HTTP/1.1 200 OK")) {
                return head;
            }
            usleep(20000);
        }
        return std::string();
    }();
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK"));
    close(second);
    close(third);
}
