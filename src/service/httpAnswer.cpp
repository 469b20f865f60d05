#include "service/httpAnswer.h"

#include <cstdio>

#include "service/contentCoding.h"

namespace {

// Below about one TCP segment compression saves no round trip and costs the service's time.
constexpr std::size_t kCompressFrom = 1400;
// Fast over small: answers are made on the service's one thread while others wait.
constexpr int kAnswerCompressionLevel = 1;

}  // namespace

const char* reasonOf(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

HttpAnswer errorAnswer(int status, std::string_view why) {
    HttpAnswer answer;
    answer.status = status;
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = std::to_string(status) + " " + reasonOf(status);
    if (!why.empty()) {
        answer.body += ": ";
        answer.body += why;
    }
    answer.body += "\n";
    // After these the request was read whole and the connection can serve the next one; after
    // the others where the request ends is not known, or the client is too slow to keep.
    answer.close = status != 403 && status != 404 && status != 405 && status != 415;
    return answer;
}

std::string httpDate(std::time_t moment) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&moment, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                  kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string continueAnswer() {
    return "HTTP/1.1 100 Continue\r\n\r\n";
}

std::string serializeAnswer(const HttpAnswer& answer, const AnswerShape& shape, std::time_t now) {
    const bool compressible = answer.body.size() >= kCompressFrom;
    std::string compressedBody;
    if (compressible && shape.gzipAccepted) {
        compressedBody = gzipped(answer.body, kAnswerCompressionLevel);
    }
    const bool compressed = !compressedBody.empty();
    const std::string& body = compressed ? compressedBody : answer.body;

    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) + "\r\n";
    out += "Date: " + httpDate(now) + "\r\n";
    if (!answer.contentType.empty()) {
        out += "Content-Type: " + answer.contentType + "\r\n";
    }
    if (compressed) {
        out += "Content-Encoding: gzip\r\n";
    }
    // No browser takes any answer of the service for another type than it says (a refusal's
    // text for a script, say).
    out += "X-Content-Type-Options: nosniff\r\n";
    if (compressible) {
        out += "Vary: Accept-Encoding\r\n";
    }
    for (const auto& [name, value] : answer.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (answer.status != 204) {  // which has no body, and says no length
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += shape.keepAlive && !answer.close ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!shape.headOnly) {
        out += body;
    }
    return out;
}
