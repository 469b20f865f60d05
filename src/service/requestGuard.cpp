/*
 * Screens the text of an XML-RPC call before a parser sees it, and words the fault for a call that
 * is turned away. asUtf8 rewrites a Latin-1 or ASCII body as UTF-8; checkRequestBody then tests
 * the bytes with isUtf8 and walks from one '<' to the next, counting open elements;
 * refusalResponse turns the verdict into response XML. The order matters: a Latin-1 body with
 * accented letters that skipped asUtf8 would normally come back as NotUtf8. The functions share no
 * state, and the walk does not check that tag names match.
 */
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
    // The quote character that opened the current attribute value, 0 outside one. In <a b="x>y">
    // the '>' after x is passed over and the last one ends the tag.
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

bool isUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Length and the range of the second byte, which rules out overlong forms, surrogates
        // and code points past U+10FFFF (RFC 3629).
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of
        // ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // U+0800, the first code point that needs three bytes, is E0 A0 80, so a smaller
            // second byte after E0 is overlong. ED A0 80 would be U+D800, the first surrogate, so
            // ED stops at 9F.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // The same for four bytes: F0 90 80 80 is U+10000, the first that needs them, and F4
            // 8F BF BF is U+10FFFF, the last there is.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // A continuation byte without a lead (0x80 to 0xBF) ends here too, as do 0xC0, 0xC1
            // and 0xF5 upwards.
            return false;
        }
        // Keeps the reads of bytes[i + k] in range when the text stops inside a sequence. The
        // subtraction cannot wrap, since i is below the size here.
        if (bytes.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the process locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The single-byte encodings whose bytes are code points U+0000 to U+00FF: ISO-8859-1 and its
// registered names, and US-ASCII.
bool isLatin1Name(std::string_view name) {
    for (const std::string_view known : {"ISO-8859-1", "ISO_8859-1", "ISO8859-1", "latin1", "l1", "ISO-IR-100",
                                         "CP819", "IBM819", "US-ASCII", "ASCII", "ANSI_X3.4-1968", "us"}) {
        if (sameLetters(name, known)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string asUtf8(std::string_view body) {
    if (!body.starts_with("<?xml")) {
        return std::string(body);
    }
    const std::size_t end = body.find("?>");
    // Without a "?>" this is the whole body; the test of end below then returns it unchanged.
    const std::string_view declaration = body.substr(0, end);
    const std::size_t attribute = declaration.find("encoding");
    if (end == std::string_view::npos || attribute == std::string_view::npos) {
        return std::string(body);
    }
    const std::size_t open = declaration.find_first_of("\"'", attribute);
    const std::size_t equals = declaration.find('=', attribute);
    // The '=' must come before the opening quote, otherwise the quoted text is not the value of
    // this attribute.
    if (open == std::string_view::npos || equals == std::string_view::npos || equals > open) {
        return std::string(body);
    }
    const std::size_t close = declaration.find(declaration[open], open + 1);
    if (close == std::string_view::npos || !isLatin1Name(declaration.substr(open + 1, close - open - 1))) {
        return std::string(body);
    }
    std::string out;
    out.reserve(body.size() + body.size() / 8);
    out.append(body.substr(0, open + 1));
    out.append("UTF-8");
    // Starts at the closing quote, so the declaration stays well formed around the new name. Bytes
    // from 0x80 up become two: 0xE9 gives C3 A9.
    for (const char c : body.substr(close)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

RequestVerdict checkRequestBody(std::string_view body, std::size_t maxDepth) {
    if (!isUtf8(body)) {
        return RequestVerdict::NotUtf8;
    }
    std::size_t depth = 0;
    std::size_t at = body.find('<');
    // A '<' as the very last byte opens nothing and ends the walk.
    while (at != std::string_view::npos && at + 1 < body.size()) {
        const std::string_view rest = body.substr(at);
        std::size_t next = std::string_view::npos;
        // Comments and CDATA sections must be tested before the plain "<!", whose prefix they
        // share, or they would be refused as declarations. Skipping them whole keeps a '<' in
        // their text from counting as an element.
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
            // depth is unsigned: a closing tag with nothing open would wrap it to a huge value,
            // and the next element would be refused as too deep.
            if (depth > 0) {
                --depth;
            }
        } else {
            next = skipTag(body, at + 1);
            // For "<a/>" at 0, next is 4 and body[2] is the '/'. Even "<>" gives next 2, so the
            // index stays inside the body. A tag that never ends counts as an open element.
            const bool selfClosing = next != std::string_view::npos && body[next - 2] == '/';
            // The limit itself is allowed: with maxDepth 100 the 101st element open at once is
            // refused. A self-closing element adds no level.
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
    // Any verdict other than TooDeep and NotUtf8 takes the last branch, Accepted included, so this
    // is to be called for a refused body only.
    const xmlrpc_c::fault fault =
        verdict == RequestVerdict::TooDeep  ? xmlrpc_c::fault("Request nested too deeply", xmlrpc_c::fault::CODE_LIMIT_EXCEEDED)
        : verdict == RequestVerdict::NotUtf8 ? xmlrpc_c::fault("Request is not UTF-8 text", xmlrpc_c::fault::CODE_INVALID_UTF8)
                                             : xmlrpc_c::fault("Document type declarations are not accepted",
                                                               xmlrpc_c::fault::CODE_PARSE);
    std::string response;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(fault), &response);
    return response;
}
