#include "service/requestGuard.h"

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/xml.hpp>

namespace {

// Position just past the first `terminator` at or after `from`; npos when it never comes
// (an unterminated construct is the parser's to refuse).
std::size_t skipPast(std::string_view body, std::size_t from, std::string_view terminator) {
    const std::size_t at = body.find(terminator, from);
    return at == std::string_view::npos ? at : at + terminator.size();
}

// Position just past the '>' that ends the tag opened at `from`; quoted attribute values may
// hold a '>' of their own.
std::size_t skipTag(std::string_view body, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < body.size(); ++i) {
        const char c = body[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

RequestVerdict checkRequestBody(std::string_view body, std::size_t maxDepth) {
    std::size_t depth = 0;
    std::size_t at = body.find('<');
    while (at != std::string_view::npos && at + 1 < body.size()) {
        const std::string_view rest = body.substr(at);
        std::size_t next = std::string_view::npos;
        if (rest.starts_with("<!--")) {
            next = skipPast(body, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            next = skipPast(body, at + 9, "]]>");
        } else if (rest.starts_with("<!")) {
            return RequestVerdict::Declaration;
        } else if (rest.starts_with("<?")) {
            next = skipPast(body, at + 2, "?>");
        } else if (rest.starts_with("</")) {
            next = skipTag(body, at + 2);
            if (depth > 0) {
                --depth;
            }
        } else {
            next = skipTag(body, at + 1);
            const bool selfClosing = next != std::string_view::npos && body[next - 2] == '/';
            if (!selfClosing && ++depth > maxDepth) {
                return RequestVerdict::TooDeep;
            }
        }
        if (next == std::string_view::npos) {
            break;
        }
        at = body.find('<', next);
    }
    return RequestVerdict::Accepted;
}

std::string refusalResponse(RequestVerdict verdict) {
    const xmlrpc_c::fault fault =
        verdict == RequestVerdict::TooDeep
            ? xmlrpc_c::fault("Request nested too deeply", xmlrpc_c::fault::CODE_LIMIT_EXCEEDED)
            : xmlrpc_c::fault("Document type declarations are not accepted", xmlrpc_c::fault::CODE_PARSE);
    std::string response;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(fault), &response);
    return response;
}
