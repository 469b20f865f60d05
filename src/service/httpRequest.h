#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One HTTP/1.x request read from the front of a connection's received bytes: a function of
// bytes, so that every shape of request can be tried without a socket.
struct HttpLimits {
    std::size_t maxHeaderBytes = 8 * 1024;
    // A call of this daemon is well under a kilobyte; the limit leaves room for any front end
    // while it bounds what one connection can make the service hold and parse.
    std::size_t maxBodyBytes = 64 * 1024;
};

struct HttpRequest {
    enum class State {
        Incomplete,  // more bytes needed
        Complete,    // a whole request is at the front of the bytes
        Bad,         // answer `status` and close the connection
    };
    State state = State::Incomplete;
    int status = 0;                 // for Bad: the HTTP status to answer
    std::string method;
    std::string target;
    bool keepAlive = false;         // the client keeps the connection after the answer
    bool expectsContinue = false;   // the client waits for "100 Continue" before the body
    bool headerComplete = false;
    std::size_t bodyOffset = 0;     // where the body starts
    std::size_t bodyLength = 0;
    std::size_t totalLength = 0;    // header and body: what the request takes of the bytes
};

HttpRequest parseHttpRequest(std::string_view bytes, const HttpLimits& limits);

// A whole response with the headers a front end relies on: its length, the type of its body,
// and whether the connection stays open.
std::string httpResponse(int status, std::string_view contentType, std::string_view body, bool keepAlive);

// The answer without a body for an HTTP error.
std::string httpError(int status);
