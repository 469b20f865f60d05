/*
 * Feeds received bytes to a Beast parser and turns the outcome into either one request or one HTTP
 * error status. feed() skips leading blank lines, runs the parser, translates its errors and
 * checks the header once, as soon as it is whole. The state leaves Incomplete for Complete or Bad
 * and never goes back, so a reader serves a single request. After Complete, take() moves the
 * message out of the parser and flattens it into plain strings and flags.
 */
#include "service/httpRequest.h"

#include <cctype>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/requestPolicy.h"

namespace http = boost::beast::http;

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which bytes from 0x80
        // up can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

// Every value of a field, joined with ", ".
template <typename Fields>
std::string joined(const Fields& fields, http::field name) {
    std::string value;
    // An absent field gives an empty range and so an empty string, the same as a field sent empty.
    // That is why take() records the presence of Origin separately.
    const auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (!value.empty()) {
            value += ", ";
        }
        value.append(it->value().data(), it->value().size());
    }
    return value;
}

// Beast refuses any version but 1.x as malformed; a well-formed other one is answered 505.
bool namesAnotherVersion(std::string_view bytes) {
    const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) {
        return false;
    }
    const std::string_view version = line.substr(blank + 1);
    // "HTTP/2.0" matches and leads to 505; "HTTP/1.1" fails on the major digit, and "HTTP/x.1" is
    // malformed and stays a 400.
    return version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
           version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7])) && version[5] != '1';
}

}  // namespace

struct HttpRequestReader::Parser {
    http::request_parser<http::string_body> beast;
};

HttpRequestReader::HttpRequestReader(HttpLimits limits) : parser_(std::make_unique<Parser>()) {
    // Exceeding these limits surfaces in feed() as header_limit or body_limit, answered with 431
    // and 413.
    parser_->beast.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser_->beast.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));
    parser_->beast.eager(true);  // read on into the body within one call
}

// Defaulted here and not in the header, because unique_ptr can delete a Parser only where the type
// is complete.
HttpRequestReader::~HttpRequestReader() = default;

std::size_t HttpRequestReader::feed(std::string_view bytes) {
    // Once the request is complete or bad nothing more is taken, so the bytes of a following
    // request stay with the caller.
    if (state_ != State::Incomplete) {
        return 0;
    }
    std::size_t skipped = 0;
    if (!started_) {
        // Empty lines before a request are allowed, and some clients send one after a body.
        while (skipped < bytes.size() && (bytes[skipped] == '\r' || bytes[skipped] == '\n')) {
            ++skipped;
        }
        bytes.remove_prefix(skipped);
        if (bytes.empty()) {
            return skipped;
        }
        // From here on line breaks belong to the request. Without this flag, a later call whose
        // bytes begin with the line break of a header or body would lose it.
        started_ = true;
    }
    boost::system::error_code error;
    const std::size_t taken = parser_->beast.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    // Not a failure: the bytes Beast did not take are left out of the returned count, and the
    // caller offers them again with more behind them.
    if (error == http::error::need_more) {
        error = {};
    }
    if (error) {
        if (error == http::error::header_limit) {
            fail(431);
        } else if (error == http::error::body_limit) {
            fail(413);
        } else if (error == http::error::bad_version && namesAnotherVersion(bytes)) {
            fail(505);
        } else {
            fail(400);
        }
        return skipped + taken;
    }
    // Runs before the test for completeness, since header and body may arrive in one call: a
    // refused header sets Bad, which keeps the request from becoming Complete.
    if (parser_->beast.is_header_done() && !headerChecked_) {
        headerChecked_ = true;
        checkHeader();
    }
    if (state_ == State::Incomplete && parser_->beast.is_done()) {
        state_ = State::Complete;
    }
    return skipped + taken;
}

// The order of the tests picks the status. For Transfer-Encoding, "gzip" alone gives 400, "gzip,
// chunked" gives 501 and "chunked" passes. A POST or PUT with neither chunks nor a Content-Length
// gives 411, while a GET without them passes as having no body.
void HttpRequestReader::checkHeader() {
    const auto& message = parser_->beast.get();
    const auto transferCoding = message.find(http::field::transfer_encoding);
    if (transferCoding != message.end() && !parser_->beast.chunked()) {
        // Without chunked last the body's end cannot be told: the length may be smuggled.
        fail(400);
    } else if (transferCoding != message.end() &&
               (message.count(http::field::transfer_encoding) != 1 ||
                !equalsIgnoringCase(view(transferCoding->value()), "chunked"))) {
        fail(501);  // a transfer coding other than chunked
    } else if (message.count(http::field::host) > 1) {
        fail(400);
    } else if (!parser_->beast.chunked() && !parser_->beast.content_length() &&
               (message.method() == http::verb::post || message.method() == http::verb::put)) {
        fail(411);  // a body of unknown length
    }
}

void HttpRequestReader::fail(int status) {
    state_ = State::Bad;
    status_ = status;
}

bool HttpRequestReader::headerComplete() const {
    return parser_->beast.is_header_done();
}

bool HttpRequestReader::expectsContinue() const {
    if (!parser_->beast.is_header_done()) {
        return false;
    }
    const auto& message = parser_->beast.get();
    const auto expect = message.find(http::field::expect);
    return expect != message.end() && equalsIgnoringCase(view(expect->value()), "100-continue");
}

HttpRequest HttpRequestReader::take() {
    HttpRequest request;
    // Called too early, after a failure or a second time, this returns a default request with an
    // empty method.
    if (state_ != State::Complete || taken_) {
        return request;
    }
    taken_ = true;
    // Moves the message out of the parser, so it can be done only once; taken_ guards that.
    auto message = parser_->beast.release();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // Beast derives this from the version and the Connection field: 1.1 keeps the connection
    // unless told to close, 1.0 closes it unless told to keep it.
    request.keepAlive = message.keep_alive();
    request.host = joined(message, http::field::host);
    request.hasOrigin = message.find(http::field::origin) != message.end();
    request.origin = joined(message, http::field::origin);
    const auto userAgent = message.find(http::field::user_agent);
    // Either Sec-Fetch field is enough to count as fetch metadata. The user agent is passed as a
    // view into `message`, which therefore has to outlive this call.
    request.fromBrowser = madeByBrowser(
        {.origin = request.hasOrigin,
         .fetchMetadata = message.find("Sec-Fetch-Site") != message.end() ||
                          message.find("Sec-Fetch-Mode") != message.end(),
         .acceptLanguage = message.find(http::field::accept_language) != message.end(),
         .userAgent = userAgent == message.end() ? std::string_view() : view(userAgent->value())});
    request.contentType = joined(message, http::field::content_type);
    request.contentEncoding = joined(message, http::field::content_encoding);
    request.acceptEncoding = joined(message, http::field::accept_encoding);
    request.body = std::move(message.body());
    return request;
}
