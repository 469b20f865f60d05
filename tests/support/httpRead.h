#pragma once

#include <cstddef>
#include <string_view>

#include "service/httpRequest.h"

// A whole request read from bytes at once, as the service's reader takes it.
struct HttpRead {
    HttpRequestReader::State state = HttpRequestReader::State::Incomplete;
    int status = 0;
    std::size_t consumed = 0;
    HttpRequest request;
};

inline HttpRead readHttpRequest(std::string_view bytes, const HttpLimits& limits) {
    HttpRequestReader reader(limits);
    HttpRead read;
    read.consumed = reader.feed(bytes);
    read.state = reader.state();
    read.status = reader.status();
    if (read.state == HttpRequestReader::State::Complete) {
        read.request = reader.take();
    }
    return read;
}
