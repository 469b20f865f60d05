#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A cheap look at a call's XML before the library parses it. The library builds the whole
// element tree and frees it recursively, and it expands internal entities without bound: a
// few kilobytes of nesting or entity definitions cost a crash or minutes of CPU. No front end
// needs either, so such documents are refused before any parser sees them. The look is at
// bytes, so the bytes must be UTF-8 (ASCII included) whatever the document declares: in
// UTF-16 a declaration would pass it unseen.
enum class RequestVerdict {
    Accepted,
    TooDeep,         // elements nested deeper than the limit (closed or not)
    Declaration,     // a document type declaration, entity or other "<!" markup
    NotUtf8,         // bytes that are not well-formed UTF-8
};

// Deep enough for a flat call many times over and for values nested dozens of levels.
constexpr std::size_t kMaxElementDepth = 100;

RequestVerdict checkRequestBody(std::string_view body, std::size_t maxDepth = kMaxElementDepth);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(std::string_view bytes);

// A body whose XML declaration names ISO-8859-1 or US-ASCII (which every XML parser reads
// natively, and clients send) as UTF-8, its declaration saying so; any other body as it is.
// The guard and the parser then see one encoding. A US-ASCII body with bytes past 0x7F is
// read as ISO-8859-1, as the parser would.
std::string asUtf8(std::string_view body);

// The XML-RPC fault response for a refused body, in the library's own serialisation.
std::string refusalResponse(RequestVerdict verdict);
