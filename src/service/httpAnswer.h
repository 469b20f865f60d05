#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the service answers to one request, before it is put on the wire.
struct HttpAnswer {
    int status = 200;
    std::string contentType;  // none for an empty body
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beside the ones every answer has
    bool close = false;  // the connection ends after this answer
};

// An error answer with a one-line text body that says why.
HttpAnswer errorAnswer(int status, std::string_view why = {});

struct AnswerShape {
    bool keepAlive = true;
    bool headOnly = false;      // HEAD: the header of the answer GET would get
    bool gzipAccepted = false;  // the client accepts gzip: bodies worth it are compressed
};

// The answer as bytes: status line, Date, Content-Type, Content-Length, Content-Encoding and
// Vary where compressed, X-Content-Type-Options: nosniff, Connection, the answer's own headers,
// then the body.
std::string serializeAnswer(const HttpAnswer& answer, const AnswerShape& shape, std::time_t now);

// "100 Continue", an interim answer without headers.
std::string continueAnswer();

// The HTTP date of a moment: "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string httpDate(std::time_t moment);

const char* reasonOf(int status);
