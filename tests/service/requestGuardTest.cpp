// The look at a call's XML before the library parses it, and the HTTP request reader.
#include <string>

#include <gtest/gtest.h>

#include "service/httpRequest.h"
#include "service/requestGuard.h"

namespace {

// Builds nested or repeated markup for the depth cases; zero or fewer times gives an empty string.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

}  // namespace

// Each row gives a body and the verdict expected for it. Accepted rows matter as much as refused
// ones, since they keep the guard from turning away ordinary calls.
TEST(RequestGuard, RefusesDeepNestingAndDeclarationsAndNothingAFrontEndSends) {
    // Holds what ordinary calls contain: an XML declaration, escaped angle brackets inside text,
    // and an empty self-closing value. None of these may count as a document type or as nesting
    // past the limit.
    const std::string call = "<?xml version=\"1.0\"?><methodCall><methodName>set_config</methodName><params>"
                             "<param><value><int>5</int></value></param>"
                             "<param><value><string>a&lt;b&gt;</string></value></param>"
                             "<param><value/></param></params></methodCall>";
    struct Case {
        const char* name;
        std::string body;
        RequestVerdict verdict;
    };
    // The depth limit is 100 open elements, so the 100 and 101 rows pin both sides of it. Deep
    // arrays open 40 times 3, or 120. In the stray row 50 closing tags come first: a count allowed
    // to fall to -50 would reach only 51 after 101 openings and pass. Markup inside comments,
    // CDATA and quoted attributes opens nothing.
    const Case cases[] = {
        {"a flat call", call, RequestVerdict::Accepted},
        {"empty", "", RequestVerdict::Accepted},
        {"comments, CDATA and quoted '>'", "<!-- <a><a> --><m x='>'><![CDATA[<<<]]></m>", RequestVerdict::Accepted},
        {"closed nesting at the limit", repeat("<a>", 100) + repeat("</a>", 100), RequestVerdict::Accepted},
        {"self-closing tags do not nest", repeat("<a/>", 5000), RequestVerdict::Accepted},
        {"closed nesting past the limit", repeat("<a>", 101) + repeat("</a>", 101), RequestVerdict::TooDeep},
        {"unclosed tags", repeat("<a>", 2750), RequestVerdict::TooDeep},
        {"deep arrays", repeat("<value><array><data>", 40), RequestVerdict::TooDeep},
        {"stray closing tags do not buy depth", repeat("</a>", 50) + repeat("<a>", 101), RequestVerdict::TooDeep},
        {"document type", "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"x\">]><m>&a;</m>", RequestVerdict::Declaration},
        {"entity after a comment", "<!-- x --><!ENTITY a \"x\">", RequestVerdict::Declaration},
        {"unterminated comment", "<!-- <!DOCTYPE", RequestVerdict::Accepted},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkRequestBody(c.body), c.verdict) << c.name;
    }
    // Each refusal goes out as a fault in the response body, with a code of its own that tells a
    // client which rule it broke.
    EXPECT_NE(refusalResponse(RequestVerdict::TooDeep).find("<i4>-509</i4>"), std::string::npos);
    EXPECT_NE(refusalResponse(RequestVerdict::Declaration).find("<i4>-503</i4>"), std::string::npos);
}

TEST(HttpRequest, ReadsCallsAndAnswersBadOnesWithTheirStatus) {
    // Small limits, 64 bytes of header and 100 of body, let short literals cross them: a header
    // line with 70 x's gives 431 and a declared length of 101 gives 413.
    const HttpLimits limits{64, 100};
    struct Case {
        const char* name;
        std::string bytes;
        HttpRequest::State state;
        int status;
        bool keepAlive;
    };
    using S = HttpRequest::State;
    // Status stays 0 unless the state is Bad. An incomplete request is no error, the reader just
    // needs more bytes. The 413 rows carry no body at all, so the declared length alone decides,
    // even when it has more digits than an integer can hold.
    const Case cases[] = {
        {"a whole 1.1 call", "POST /RPC2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", S::Complete, 0, true},
        {"1.0 closes", "POST /RPC2 HTTP/1.0\r\nContent-Length: 0\r\n\r\n", S::Complete, 0, false},
        {"1.0 asking to keep", "POST / HTTP/1.0\r\nconnection: Keep-Alive\r\ncontent-length: 0\r\n\r\n", S::Complete, 0, true},
        {"1.1 asking to close", "POST / HTTP/1.1\r\nConnection: TE, close\r\nContent-Length: 0\r\n\r\n", S::Complete, 0, false},
        {"body still coming", "POST /RPC2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", S::Incomplete, 0, true},
        {"header still coming", "POST /RPC2 HTTP/1.1\r\nContent-Le", S::Incomplete, 0, false},
        {"header too long", "POST /RPC2 HTTP/1.1\r\nX: " + std::string(70, 'x'), S::Bad, 431, false},
        {"body too long", "POST /RPC2 HTTP/1.1\r\nContent-Length: 101\r\n\r\n", S::Bad, 413, false},
        {"endless length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", S::Bad, 413, false},
        {"no length", "POST /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n", S::Bad, 411, false},
        {"signed length", "POST /RPC2 HTTP/1.1\r\nContent-Length: -1\r\n\r\n", S::Bad, 400, false},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", S::Bad, 400, false},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", S::Bad, 501, false},
        {"no version", "POST /RPC2\r\n\r\n", S::Bad, 400, false},
        {"other version", "POST /RPC2 HTTP/2.0\r\n\r\n", S::Bad, 505, false},
        {"header without colon", "POST / HTTP/1.1\r\nbroken\r\n\r\n", S::Bad, 400, false},
    };
    for (const Case& c : cases) {
        const HttpRequest request = parseHttpRequest(c.bytes, limits);
        EXPECT_EQ(request.state, c.state) << c.name;
        EXPECT_EQ(request.status, c.status) << c.name;
        // Keep-alive and total length are compared only for complete requests; the last column of
        // the other rows is not checked.
        if (request.state == S::Complete) {
            EXPECT_EQ(request.keepAlive, c.keepAlive) << c.name;
            // Every complete row holds exactly one request, so the reader must account for all its
            // bytes.
            EXPECT_EQ(request.totalLength, c.bytes.size()) << c.name;
        }
    }

    // A blank line before the request line is skipped, and "GET" after the body already belongs to
    // the next request on the same connection.
    const std::string two = "\r\nPOST /RPC2 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhiGET";
    const HttpRequest first = parseHttpRequest(two, limits);
    ASSERT_EQ(first.state, S::Complete);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/RPC2");
    EXPECT_TRUE(first.expectsContinue);
    // Offset and total length both count from the start of the buffer, the skipped blank line
    // included; otherwise these two cuts would be two bytes off.
    EXPECT_EQ(two.substr(first.bodyOffset, first.bodyLength), "hi");
    EXPECT_EQ(two.substr(first.totalLength), "GET");

    // Compared byte for byte: the length is that of the body, 4 for the short element, and the
    // last argument picks the Connection header.
    EXPECT_EQ(httpResponse(200, "text/xml", "<x/>", true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\n<x/>");
}
