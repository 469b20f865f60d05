#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Limits of what one request may make the service hold and parse.
struct HttpLimits {
    std::size_t maxHeaderBytes = 8 * 1024;
    // A call of this daemon is well under a kilobyte; the limit leaves room for any front end
    // while it bounds what one connection can make the service hold and parse. It applies to
    // the body as the service reads it: chunks joined, compression taken off.
    std::size_t maxBodyBytes = 64 * 1024;
};

// One request as the service acts on it. Fields that came more than once are joined with ", ",
// as a proxy would join them, so that a repeated Origin or Content-Type never passes for one.
struct HttpRequest {
    std::string method;
    std::string target;
    bool keepAlive = false;  // the client keeps the connection after the answer
    std::string host;        // empty when absent
    bool hasOrigin = false;
    std::string origin;
    // It carries what only browsers send, also without Origin (see madeByBrowser).
    bool fromBrowser = false;
    std::string contentType;
    std::string contentEncoding;
    std::string acceptEncoding;
    std::string body;  // chunked transfer coding taken off; any content coding still on
};

// Reads one request from the bytes a connection received, as they come: a state machine fed with
// bytes, never touching a socket. The grammar, the chunked transfer coding and the limits are
// Boost.Beast's request parser; this adds what the service answers to each kind of bad request.
class HttpRequestReader {
public:
    enum class State {
        Incomplete,  // more bytes needed
        Complete,    // take() the request
        Bad,         // answer status() and end the connection
    };

    explicit HttpRequestReader(HttpLimits limits = {});
    ~HttpRequestReader();
    HttpRequestReader(const HttpRequestReader&) = delete;
    HttpRequestReader& operator=(const HttpRequestReader&) = delete;

    // Reads from the front of `bytes`; returns how many it has taken. Bytes it has not taken
    // must be offered again, with more behind them, in the next call. Takes nothing past the
    // end of the request: what follows belongs to the next one.
    std::size_t feed(std::string_view bytes);

    State state() const { return state_; }
    int status() const { return status_; }  // for Bad: the HTTP status to answer
    bool headerComplete() const;
    bool expectsContinue() const;  // once the header is complete: the client waits for 100
    // Once Complete: the request, once.
    HttpRequest take();

private:
    void checkHeader();
    void fail(int status);

    struct Parser;
    std::unique_ptr<Parser> parser_;
    State state_ = State::Incomplete;
    int status_ = 0;
    bool started_ = false;
    bool headerChecked_ = false;
    bool taken_ = false;
};
