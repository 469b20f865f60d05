#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "log/result.h"
#include "rtsi/hostLookup.h"

namespace RtsiMsg {
struct DataTxRx;
}

// How soon a controller that has gone away (power cut, cable pulled, host frozen) is
// noticed: a connection attempt gives up after connectTimeoutMs; keep-alive probes after
// keepIdleS of silence, keepCount of them keepIntervalS apart; data unacknowledged for
// userTimeoutMs ends the connection. None of it changes a byte of the packages.
struct RtsiLinkTimings {
    // A controller on the robot's network answers a connect within milliseconds; a short limit
    // lets an attempt that went out while the link was down be followed soon by a new one.
    int connectTimeoutMs = 500;
    int keepIdleS = 2;
    int keepIntervalS = 1;
    int keepCount = 3;
    unsigned userTimeoutMs = 5000;
    // Every package that is waited for (a reply during set-up, the next data package) must
    // arrive within this long, whatever else comes meanwhile: a controller that accepts the
    // connection and then answers nothing, or floods text messages, cannot hold a caller.
    int replyTimeoutMs = 5000;
    // How the controller's host name is looked up, and for how long at most.
    HostLookupOptions lookup;
};

// One client connection to the controller's RTSI interface: framed packages over TCP. Every
// call is synchronous and there are no locks: one thread at a time uses an object.
class Rtsi {
public:
    // One-byte package codes (ASCII letters).
    enum Command : std::uint8_t {
        TextMessage = 77,           // M
        InputSubscribe = 73,        // I
        OutputSubscribe = 79,       // O
        Pause = 80,                 // P
        Start = 83,                 // S
        DataPackage = 85,           // U
        VersionCheck = 86,          // V
        ControllerVersionGet = 118  // v
    };

    // Severity byte of a text message.
    enum MessageType : std::uint8_t {
        ExceptionMessage = 0,
        ErrorMessage = 1,
        WarningMessage = 2,
        InfoMessage = 3
    };

    enum ConnectState { Disconnected = 0, Connected = 1, Started = 2 };

    class DataObject;
    class DataRecipe;

    static constexpr int kDefaultPort = 30004;
    // Requests, replies and data packages of subscriptions are built and received in buffers of
    // this size.
    static constexpr int kPackageBufferSize = 20480;
    // Recipe ids 0 to 254 are usable; 255 is refused.
    static constexpr std::size_t kRecipeSlots = 255;

    using ErrorCode = boost::system::error_code;
    // Done, or the error code that says why not.
    using Outcome = Result<void, ErrorCode>;
    using Subscription = Result<std::shared_ptr<DataRecipe>, ErrorCode>;

    using LinkTimings = RtsiLinkTimings;

    explicit Rtsi(LinkTimings timings = {});
    ~Rtsi();
    Rtsi(const Rtsi&) = delete;
    Rtsi& operator=(const Rtsi&) = delete;

    // Refusals this client makes by itself (not connected, too large, a header that cannot be
    // framed) carry a code of the generic category; every other code came from the socket or
    // the name lookup, and then the connection is broken.
    static bool linkBroken(const ErrorCode& error) { return error.category() != boost::system::generic_category(); }

    // Connection and framing. A host name is looked up on a thread of its own (hostLookup.h),
    // with whileLookingUp called about every quarter of a second meanwhile.
    Outcome connect(const std::string& host, int port);
    void disconnect();
    // Sends the package whose big-endian size leads it; refused if that size exceeds bufferSize.
    Outcome sendPackage(const std::uint8_t* package, int bufferSize);
    // Waits for the next package with this command, dropping others whole; the size lands in
    // host order.
    Outcome receivePackage(Command command, std::uint8_t* buffer, int bufferSize);
    static void flipBytes(void* value, int length);

    // Control requests: true when the controller accepts.
    bool versionCheck();
    bool start();
    int state();
    bool sendTextMessage(const std::string& message, const std::string& source, MessageType type);

    // Subscriptions and data exchange.
    Subscription outputSubscribe(const std::string& items, double frequency);
    Subscription inputSubscribe(const std::string& items);
    Subscription buildRecipe(std::uint8_t recipeId, const std::string& items, const char* types);
    // The next data package, once started.
    Outcome receiveData(RtsiMsg::DataTxRx& package);
    Outcome sendInputData(const std::shared_ptr<DataRecipe>& recipe);

    // Liveness of the connection (rtsiLink.cpp).
    // True when a package has begun to arrive within timeoutMs; false on silence or a failure.
    bool waitForData(int timeoutMs);
    // Bytes handed to the kernel that the controller has not acknowledged yet; -1 on failure.
    int unacknowledgedBytes();
    // Of those, the bytes that have not even left the socket yet; -1 on failure.
    int unsentBytes();
    // Bytes handed to the kernel on this connection so far, with those acknowledged since
    // unacknowledgedBytes() tells how far the controller has taken the stream.
    std::uint64_t bytesSent() const { return bytesSent_; }
    // Makes the next close reset the connection, so nothing still queued is delivered later.
    void dropUnsentOnClose();
    // What the thread that connects does while a host name is looked up (a sign of progress
    // for the watchdog); nothing by default.
    void whileLookingUp(std::function<void()> sign) { whileLookingUp_ = std::move(sign); }

private:
    Outcome connectEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
    Outcome applySocketOptions();
    Subscription subscribe(Command command, const std::string& items, const double* frequency);
    void closeSocket();
    // receivePackage's wait, within the reply deadline.
    Outcome awaitPackage(Command command, std::uint8_t* buffer, int bufferSize);
    // Exactly `length` bytes, or the error that cut them short; never past the reply deadline.
    Outcome receiveBytes(std::uint8_t* buffer, int length);
    void skipBytes(int length);
    // Waits until the socket has bytes to read or the deadline passes (timed_out).
    Outcome awaitReadable(std::chrono::steady_clock::time_point deadline);

    // Declaration order is release order in reverse: socket, then context.
    std::unique_ptr<boost::asio::io_context> ioContext_;
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
    int connectState_ = Disconnected;
    const LinkTimings timings_;
    std::uint64_t bytesSent_ = 0;
    std::function<void()> whileLookingUp_;
    // The end of the package being waited for; receiveBytes does not wait beyond it.
    std::chrono::steady_clock::time_point replyDeadline_ = std::chrono::steady_clock::time_point::max();
};

#include "rtsi/dataRecipe.h"
