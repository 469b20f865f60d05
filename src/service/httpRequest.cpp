#include "service/httpRequest.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool containsToken(std::string_view value, std::string_view token) {
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        std::string_view item = value.substr(start, end - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (equalsIgnoringCase(item, token)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

HttpRequest bad(int status) {
    HttpRequest request;
    request.state = HttpRequest::State::Bad;
    request.status = status;
    return request;
}

// A decimal length without sign or blanks; one too long to count is as good as endless.
bool parseLength(std::string_view text, std::size_t& length) {
    if (text.empty()) {
        return false;
    }
    length = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        length = length < SIZE_MAX / 16 ? length * 10 + static_cast<std::size_t>(c - '0') : SIZE_MAX;
    }
    return true;
}

const char* reasonOf(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

}  // namespace

HttpRequest parseHttpRequest(std::string_view bytes, const HttpLimits& limits) {
    // Blank lines before a request are allowed and skipped.
    std::size_t start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) {
        ++start;
    }
    const std::size_t headerEnd = bytes.find("\r\n\r\n", start);
    if (headerEnd == std::string_view::npos) {
        return bytes.size() - start > limits.maxHeaderBytes ? bad(431) : HttpRequest{};
    }
    if (headerEnd - start > limits.maxHeaderBytes) {
        return bad(431);
    }

    HttpRequest request;
    const std::string_view head = bytes.substr(start, headerEnd - start);
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace || firstSpace == 0) {
        return bad(400);
    }
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(trimmed(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1)));
    const std::string_view version = requestLine.substr(lastSpace + 1);
    if (version == "HTTP/1.1") {
        request.keepAlive = true;
    } else if (version == "HTTP/1.0") {
        request.keepAlive = false;
    } else if (version.starts_with("HTTP/")) {
        return bad(505);
    } else {
        return bad(400);
    }

    bool haveLength = false;
    while (lineEnd != std::string_view::npos) {
        const std::size_t lineStart = lineEnd + 2;
        lineEnd = head.find("\r\n", lineStart);
        const std::string_view line = head.substr(lineStart, lineEnd == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return bad(400);
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            std::size_t length = 0;
            // Two differing lengths could smuggle a second request past a proxy: refuse them.
            if (!parseLength(value, length) || (haveLength && length != request.bodyLength)) {
                return bad(400);
            }
            haveLength = true;
            request.bodyLength = length;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            return bad(501);  // calls come with their length, as they always have
        } else if (equalsIgnoringCase(name, "Connection")) {
            if (containsToken(value, "close")) {
                request.keepAlive = false;
            } else if (containsToken(value, "keep-alive")) {
                request.keepAlive = true;
            }
        } else if (equalsIgnoringCase(name, "Expect")) {
            request.expectsContinue = containsToken(value, "100-continue");
        }
    }

    request.headerComplete = true;
    request.bodyOffset = headerEnd + 4;
    if (request.method == "POST") {
        if (!haveLength) {
            return bad(411);
        }
        if (request.bodyLength > limits.maxBodyBytes) {
            return bad(413);
        }
    } else if (haveLength && request.bodyLength > limits.maxBodyBytes) {
        return bad(413);
    }
    request.totalLength = request.bodyOffset + request.bodyLength;
    request.state = bytes.size() >= request.totalLength ? HttpRequest::State::Complete
                                                        : HttpRequest::State::Incomplete;
    return request;
}

std::string httpResponse(int status, std::string_view contentType, std::string_view body, bool keepAlive) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    if (!contentType.empty()) {
        response += "Content-Type: ";
        response += contentType;
        response += "\r\n";
    }
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    response += body;
    return response;
}

std::string httpError(int status) {
    if (status == 100) {
        return "HTTP/1.1 100 Continue\r\n\r\n";
    }
    return httpResponse(status, {}, {}, false);
}
