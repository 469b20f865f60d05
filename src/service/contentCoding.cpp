#include "service/contentCoding.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <zlib.h>

namespace {

constexpr std::size_t kOutputStep = 16 * 1024;

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Inflates `input` with the given window bits (gzip: 31, zlib: 15, raw deflate: -15). A gzip
// body may hold several members one after the other, as the format allows.
Decoded inflateAll(std::string_view input, int windowBits, std::size_t limit, std::string& output) {
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) {
        return Decoded::Corrupt;
    }
    output.clear();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    Decoded result = Decoded::Ok;
    for (;;) {
        const std::size_t had = output.size();
        const std::size_t step = std::min(kOutputStep, limit + 1 - had);
        output.resize(had + step);
        stream.next_out = reinterpret_cast<Bytef*>(output.data() + had);
        stream.avail_out = static_cast<uInt>(step);
        const int status = inflate(&stream, Z_NO_FLUSH);
        output.resize(had + step - stream.avail_out);
        if (output.size() > limit) {
            result = Decoded::TooLarge;
            break;
        }
        if (status == Z_STREAM_END) {
            if (stream.avail_in == 0) {
                break;
            }
            if (windowBits != 31 || inflateReset(&stream) != Z_OK) {
                result = Decoded::Corrupt;  // bytes after the end of the stream
                break;
            }
            continue;
        }
        if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_out == 0)) {
            result = Decoded::Corrupt;  // damaged, or cut short (Z_BUF_ERROR with input used up)
            break;
        }
    }
    inflateEnd(&stream);
    return result;
}

}  // namespace

Decoded decodeContent(std::string_view coding, std::string& body, std::size_t limit) {
    const std::string name = lowered(trimmed(coding));
    if (name.empty() || name == "identity") {
        return body.size() > limit ? Decoded::TooLarge : Decoded::Ok;
    }
    std::string inflated;
    Decoded result = Decoded::Unsupported;
    if (name == "gzip" || name == "x-gzip") {
        result = inflateAll(body, 31, limit, inflated);
    } else if (name == "deflate") {
        // Deflate is zlib data by the standard; some clients send the raw stream instead.
        result = inflateAll(body, 15, limit, inflated);
        if (result == Decoded::Corrupt) {
            result = inflateAll(body, -15, limit, inflated);
        }
    }
    if (result == Decoded::Ok) {
        body = std::move(inflated);
    }
    return result;
}

namespace {

// A window no larger than the body, and a hash to match: the full-size state is a quarter of a
// megabyte that would be allocated and cleared for every answer of a few kilobytes, which cost
// more than compressing it. The output is the same gzip format, as a little less compressed.
std::pair<int, int> windowAndMemoryLevel(std::size_t size) {
    int windowBits = 9;
    while (windowBits < 15 && (std::size_t{1} << windowBits) < size) {
        ++windowBits;
    }
    return {windowBits, std::max(1, windowBits - 7)};
}

}  // namespace

std::string gzipped(std::string_view body, int level) {
    z_stream stream{};
    const auto [windowBits, memoryLevel] = windowAndMemoryLevel(body.size());
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits + 16, memoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(status == Z_STREAM_END ? stream.total_out : 0);
    deflateEnd(&stream);
    return out;
}

bool acceptsGzip(std::string_view acceptEncoding) {
    bool accepted = false;
    std::size_t start = 0;
    while (start <= acceptEncoding.size()) {
        std::size_t end = acceptEncoding.find(',', start);
        if (end == std::string_view::npos) {
            end = acceptEncoding.size();
        }
        std::string_view item = acceptEncoding.substr(start, end - start);
        const std::size_t semicolon = item.find(';');
        const std::string coding = lowered(trimmed(item.substr(0, semicolon)));
        bool refused = false;
        if (semicolon != std::string_view::npos) {
            // "q=0", "q=0.0", "q=0.000": refused; any other weight accepts.
            std::string parameter = lowered(trimmed(item.substr(semicolon + 1)));
            parameter.erase(std::remove(parameter.begin(), parameter.end(), ' '), parameter.end());
            if (parameter.starts_with("q=")) {
                const std::string weight = parameter.substr(2);
                refused = !weight.empty() && weight.find_first_not_of("0.") == std::string::npos;
            }
        }
        if (coding == "gzip" || coding == "x-gzip") {
            return !refused;  // named: that decides
        }
        if (coding == "*") {
            accepted = !refused;
        }
        start = end + 1;
    }
    return accepted;
}
