// Reading requests from bytes, writing answers, and the content codings: without a socket.
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "service/contentCoding.h"
#include "service/httpAnswer.h"
#include "service/httpRequest.h"
#include "support/httpRead.h"

namespace {

using S = HttpRequestReader::State;

// Splits the body into chunks of at most piece bytes and adds an extension to each and a trailer
// field at the end, which a reader has to skip. Sixteen characters in pieces of 5 make chunks of
// 5, 5, 5 and 1. A piece of 0 would never get to the end.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[16];
        // Chunk sizes are hexadecimal: a piece of 30 bytes is announced as 1e.
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + ";ext=1\r\n" + part + "\r\n";
    }
    return out + "0\r\nTrailer: x\r\n\r\n";
}

}  // namespace

TEST(HttpRequestReader, ReadsCallsAndAnswersBadOnesWithTheirStatus) {
    // The first number bounds the header and the second the body. Both are small so that short
    // literals can cross them.
    const HttpLimits limits{64, 100};
    struct Case {
        const char* name;
        // A std::string and not a C string, because the last case begins with a zero byte and
        // needs its length of 10 given.
        std::string bytes;
        S state;
        // Stays 0 unless the state is Bad.
        int status;
        // This and the body are compared only for complete requests; in the other rows they are
        // mere fillers.
        bool keepAlive;
        std::string body;
    };
    const std::string chunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The limit holds for the sum of the chunks: 101 bytes in pieces of 30 are refused though no
    // chunk is large, and a huge chunk is refused on its size line, before any data. A length of
    // 2^62 is a valid number and too large, 413; one that does not fit 64 bits is malformed, 400.
    // Two lengths, or a length beside chunked, are refused because they leave open where the
    // request ends.
    const Case cases[] = {
        {"a whole 1.1 call", "POST /RPC2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", S::Complete, 0, true, "abc"},
        {"1.0 closes", "POST /RPC2 HTTP/1.0\r\nContent-Length: 0\r\n\r\n", S::Complete, 0, false, ""},
        {"1.0 asking to keep", "POST / HTTP/1.0\r\nconnection: Keep-Alive\r\ncontent-length: 0\r\n\r\n", S::Complete, 0, true, ""},
        {"1.1 asking to close", "POST / HTTP/1.1\r\nConnection: TE, close\r\nContent-Length: 0\r\n\r\n", S::Complete, 0, false, ""},
        {"chunked, with extensions and trailer", chunkedHead + chunked("0123456789abcdef", 5), S::Complete, 0, true,
         "0123456789abcdef"},
        {"chunked at the limit", chunkedHead + chunked(std::string(100, 'x'), 30), S::Complete, 0, true,
         std::string(100, 'x')},
        {"GET without a body", "GET /metrics HTTP/1.1\r\n\r\n", S::Complete, 0, true, ""},
        {"body still coming", "POST /RPC2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", S::Incomplete, 0, true, ""},
        {"chunks still coming", chunkedHead + "5\r\nab", S::Incomplete, 0, true, ""},
        {"header still coming", "POST /RPC2 HTTP/1.1\r\nContent-Le", S::Incomplete, 0, false, ""},
        {"header too long", "POST /RPC2 HTTP/1.1\r\nX: " + std::string(70, 'x'), S::Bad, 431, false, ""},
        {"body too long", "POST /RPC2 HTTP/1.1\r\nContent-Length: 101\r\n\r\n", S::Bad, 413, false, ""},
        {"chunks too long", chunkedHead + chunked(std::string(101, 'x'), 30), S::Bad, 413, false, ""},
        {"one endless chunk", chunkedHead + "fffffffffffffff\r\n", S::Bad, 413, false, ""},
        {"absurd length", "POST / HTTP/1.1\r\nContent-Length: 4611686018427387904\r\n\r\n", S::Bad, 413, false, ""},
        {"length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", S::Bad, 400, false, ""},
        {"no length", "POST /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n", S::Bad, 411, false, ""},
        {"signed length", "POST /RPC2 HTTP/1.1\r\nContent-Length: -1\r\n\r\n", S::Bad, 400, false, ""},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", S::Bad, 400, false, ""},
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", S::Bad, 400, false, ""},
        {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", S::Bad, 400, false, ""},
        {"another transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", S::Bad, 501, false, ""},
        {"a bad chunk size", chunkedHead + "zz\r\n", S::Bad, 400, false, ""},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", S::Bad, 400, false, ""},
        {"no version", "POST /RPC2\r\n\r\n", S::Bad, 400, false, ""},
        {"other version", "POST /RPC2 HTTP/2.0\r\n\r\n", S::Bad, 505, false, ""},
        {"header without colon", "POST / HTTP/1.1\r\nbroken\r\n\r\n", S::Bad, 400, false, ""},
        {"garbage", std::string("\x00\xff\x1b[2J\r\n\r\n", 10), S::Bad, 400, false, ""},
    };
    for (const Case& c : cases) {
        const HttpRead read = readHttpRequest(c.bytes, limits);
        EXPECT_EQ(read.state, c.state) << c.name;
        EXPECT_EQ(read.status, c.status) << c.name;
        if (read.state == S::Complete) {
            EXPECT_EQ(read.request.keepAlive, c.keepAlive) << c.name;
            EXPECT_EQ(read.request.body, c.body) << c.name;
            // Everything must be used up, trailer included, or the rest would be read as the start
            // of the next request.
            EXPECT_EQ(read.consumed, c.bytes.size()) << c.name;
        }
    }
}

TEST(HttpRequestReader, TakesBytesAsTheyComeAndLeavesTheNextRequest) {
    const std::string call = "POST /RPC2 HTTP/1.1\r\nHost: robot:4664\r\nOrigin: http://robot:4664\r\nOrigin: http://other\r\n"
                             "Content-Type: text/xml\r\nContent-Encoding: gzip\r\nAccept-Encoding: gzip\r\n"
                             "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             chunked("<methodCall/>", 4);
    // The empty line in front is one a server should skip before a request. The GET follows
    // directly, to show where the reader stops.
    const std::string bytes = "\r\n" + call + "GET / HTTP/1.1\r\n\r\n";
    HttpRequestReader reader;
    std::string buffer;
    std::size_t offered = 0;
    bool continueAsked = false;
    // One byte at a time, as a slow client sends: untaken bytes are offered again with more.
    while (reader.state() == S::Incomplete && offered < bytes.size()) {
        buffer += bytes[offered++];
        // feed returns how many bytes it took. Only those may be dropped; the rest must still be
        // at the front when the next byte is added.
        buffer.erase(0, reader.feed(buffer));
        // Gathered over the whole loop, since the question only matters between the header and the
        // body, and the state at the end would not show that it was ever asked.
        continueAsked = continueAsked || reader.expectsContinue();
        if (!reader.headerComplete()) {
            EXPECT_FALSE(reader.expectsContinue());
        }
    }
    ASSERT_EQ(reader.state(), S::Complete);
    EXPECT_TRUE(continueAsked);
    // The 2 is the empty line in front. The loop stops at the first byte that completes the
    // request, so one byte more would mean the reader had waited for the G of the GET.
    EXPECT_EQ(offered, 2 + call.size()) << "read past the end of its request";
    const HttpRequest request = reader.take();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/RPC2");
    EXPECT_EQ(request.host, "robot:4664");
    EXPECT_TRUE(request.hasOrigin);
    // A repeated field comes as one value, joined with a comma, so the second origin is not lost
    // to whoever compares it.
    EXPECT_EQ(request.origin, "http://robot:4664, http://other");
    EXPECT_EQ(request.contentType, "text/xml");
    EXPECT_EQ(request.contentEncoding, "gzip");
    EXPECT_EQ(request.acceptEncoding, "gzip");
    EXPECT_EQ(request.body, "<methodCall/>");
    // A finished reader takes nothing more; bytes that follow stay with the caller, for the next
    // reader.
    EXPECT_EQ(reader.feed("more"), 0u);

    const HttpRead next = readHttpRequest(bytes.substr(offered), {});
    EXPECT_EQ(next.state, S::Complete);
    EXPECT_EQ(next.request.method, "GET");
    EXPECT_FALSE(next.request.hasOrigin);
    // The Origin field is enough to count as a browser, and only the first request carries one.
    EXPECT_TRUE(request.fromBrowser);
    EXPECT_FALSE(next.request.fromBrowser);
}

TEST(HttpRequestReader, TellsABrowserByWhatOnlyBrowsersSend) {
    // One sign is enough: Mozilla in the User-Agent, or the mere presence of Accept-Language, a
    // Sec-Fetch field or Origin. Names match in either case, and the value does not matter, be it
    // empty or null.
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"User-Agent: Prometheus/2.42.0\r\nAccept: text/plain;version=0.0.4\r\n", false},
        {"User-Agent: Python-xmlrpc/3.11\r\nContent-Type: text/xml\r\n", false},
        {"User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n", true},
        {"User-Agent: curl/8.0\r\naccept-language: en\r\n", true},  // a page set its own User-Agent
        {"Accept-Language:\r\n", true},
        {"sec-fetch-mode: cors\r\n", true},
        {"Sec-Fetch-Site: none\r\n", true},
        {"Origin: null\r\n", true},
    };
    for (const auto& [fields, browser] : cases) {
        // Each row brings its own line ends, so the one added here closes the header. The empty
        // row leaves a request with nothing but Host.
        const HttpRead read = readHttpRequest(std::string("GET /metrics HTTP/1.1\r\nHost: h\r\n") + fields + "\r\n", {});
        ASSERT_EQ(read.state, HttpRequestReader::State::Complete) << fields;
        EXPECT_EQ(read.request.fromBrowser, browser) << fields;
    }
}

TEST(HttpAnswer, CarriesDateLengthAndConnectionAndCompressesWhatIsWorthIt) {
    const std::time_t moment = 784111777;  // Sunday, 6 November 1994, 08:49:37 UTC
    EXPECT_EQ(httpDate(moment), "Sun, 06 Nov 1994 08:49:37 GMT");

    HttpAnswer small;
    small.contentType = "text/xml; charset=utf-8";
    small.body = "<x/>";
    small.headers.emplace_back("Allow", "POST");
    // Although the client accepts gzip, four bytes go out as they are, with neither
    // Content-Encoding nor Vary. The comparison is exact, so it also fixes the order of the
    // fields.
    EXPECT_EQ(serializeAnswer(small, {.keepAlive = true, .headOnly = false, .gzipAccepted = true}, moment),
              "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/xml; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nAllow: POST\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\n<x/>");
    // An answer to HEAD leaves the body out but still gives the length it would have had, 4.
    EXPECT_EQ(serializeAnswer(small, {.keepAlive = true, .headOnly = true, .gzipAccepted = false}, moment),
              "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/xml; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nAllow: POST\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\n");

    HttpAnswer large;
    large.body = std::string(5000, 'v');
    const std::string plain = serializeAnswer(large, {.keepAlive = false, .headOnly = false, .gzipAccepted = false}, moment);
    // A body large enough to be compressed carries Vary even when it goes out plain, so that a
    // cache does not hand one client's form to another.
    EXPECT_NE(plain.find("Vary: Accept-Encoding\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n"), std::string::npos);
    const std::string packed = serializeAnswer(large, {.keepAlive = true, .headOnly = false, .gzipAccepted = true}, moment);
    const std::size_t bodyAt = packed.find("\r\n\r\n") + 4;
    EXPECT_NE(packed.find("Content-Encoding: gzip\r\n"), std::string::npos);
    std::string body = packed.substr(bodyAt);
    // The length must count the compressed bytes; with 5000 the client would wait for bytes that
    // never come.
    EXPECT_NE(packed.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    ASSERT_EQ(decodeContent("gzip", body, 5000), Decoded::Ok);
    EXPECT_EQ(body, large.body);

    const HttpAnswer error = errorAnswer(413, "at most 100 bytes");
    EXPECT_EQ(error.body, "413 Content Too Large: at most 100 bytes\n");
    // After a 413 the rest of the refused body may still arrive and would be read as a new
    // request, so the connection ends. A 405 keeps it open.
    EXPECT_TRUE(error.close);
    EXPECT_FALSE(errorAnswer(405).close);
    HttpAnswer noContent;
    noContent.status = 204;
    // HTTP allows no body with a 204 and no Content-Length either, so both are missing here, as is
    // the content type.
    EXPECT_EQ(serializeAnswer(noContent, {.keepAlive = true, .headOnly = false, .gzipAccepted = false}, moment),
              "HTTP/1.1 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Content-Type-Options: nosniff\r\n"
              "Connection: keep-alive\r\n\r\n");
}

TEST(ContentCoding, InflatesUpToTheLimitAndRefusesWhatItCannotRead) {
    const std::string call(3000, 'c');
    const std::string gzip = gzipped(call, 6);
    std::string body = gzip;
    // The name matches in any case and with blanks around it, and the limit is inclusive: 3000
    // bytes pass a limit of 3000.
    EXPECT_EQ(decodeContent(" GZIP ", body, 3000), Decoded::Ok);
    EXPECT_EQ(body, call);

    // Answers of every size come back whole, whatever window their size gives them.
    for (const std::size_t size : {0, 1, 511, 512, 513, 1400, 4097, 40000, 70000}) {
        std::string text;
        for (std::size_t i = 0; text.size() < size; ++i) {
            // Gives 0,919,838, and so on. The numbers repeat only after a thousand of them, 3890
            // characters, so the compressed data refers far back and a window that is too small
            // would show.
            text += std::to_string(i * 7919 % 1000) + ",";
        }
        text.resize(size);
        std::string packed = gzipped(text, 1);
        // The limit is the exact size each time, so an empty text must pass even a limit of 0.
        ASSERT_EQ(decodeContent("gzip", packed, size), Decoded::Ok) << size;
        EXPECT_EQ(packed, text) << size;
    }

    // Two members one after the other are one body.
    body = gzip + gzipped("tail", 1);
    // Stopping after the first member would still report success but lose the tail; the two come
    // to 3004 bytes.
    EXPECT_EQ(decodeContent("x-gzip", body, 4000), Decoded::Ok);
    EXPECT_EQ(body, call + "tail");

    // A bomb: 10 MB of blanks in about 10 KB; refused after the limit, not after 10 MB.
    const std::string bomb = gzipped(std::string(10 * 1024 * 1024, ' '), 9);
    // Also makes sure that the compressed data is itself below the 65536 allowed, so that only
    // inflating it can cross the limit.
    EXPECT_LT(bomb.size(), 20000u);
    body = bomb;
    EXPECT_EQ(decodeContent("gzip", body, 65536), Decoded::TooLarge);
    EXPECT_EQ(body, bomb) << "a refused body is left as it came";

    // Deflate: zlib data as the standard says, and the raw stream some clients send (a gzip
    // member is one behind a 10-byte header, before an 8-byte trailer).
    std::string zlibData(compressBound(call.size()), '\0');
    // Goes in as the room available and comes out as the size really written, which is why the
    // string is cut afterwards.
    uLongf zlibSize = zlibData.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlibData.data()), &zlibSize,
                        reinterpret_cast<const Bytef*>(call.data()), call.size(), 6), Z_OK);
    zlibData.resize(zlibSize);
    for (const std::string& deflated : {zlibData, gzip.substr(10, gzip.size() - 18)}) {
        body = deflated;
        EXPECT_EQ(decodeContent("deflate", body, 3000), Decoded::Ok);
        EXPECT_EQ(body, call);
    }

    for (const char* coding : {"gzip", "deflate"}) {
        body = "not compressed at all";
        EXPECT_EQ(decodeContent(coding, body, 3000), Decoded::Corrupt) << coding;
        // Half a gzip member inflates without an error as far as it goes and only lacks its end;
        // that must count as corrupt and not as a shorter body.
        body = gzip.substr(0, gzip.size() / 2);
        EXPECT_EQ(decodeContent(coding, body, 3000), Decoded::Corrupt) << coding << ", cut short";
    }
    body = call;
    EXPECT_EQ(decodeContent("br", body, 3000), Decoded::Unsupported);
    EXPECT_EQ(decodeContent("identity", body, 3000), Decoded::Ok);
    // No coding means the body is taken as it is, but the limit holds all the same: 3000 bytes are
    // one too many for 2999.
    EXPECT_EQ(decodeContent("", body, 2999), Decoded::TooLarge);

    struct Accept {
        const char* value;
        bool gzip;
    };
    // A weight of zero refuses gzip, however many decimals it has, and an entry for gzip itself
    // outranks the star. x-gzip counts as gzip, and an empty field accepts nothing.
    for (const Accept& a : {Accept{"gzip, deflate", true}, Accept{"deflate", false}, Accept{"", false},
                            Accept{"gzip;q=0", false}, Accept{"GZIP; q=0.5", true}, Accept{"*", true},
                            Accept{"*, gzip;q=0.000", false}, Accept{"br;q=1, x-gzip", true}}) {
        EXPECT_EQ(acceptsGzip(a.value), a.gzip) << a.value;
    }
}
