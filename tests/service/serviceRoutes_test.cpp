// What each request gets from the service, and who may send it: without a socket.
#include <string>

#include <gtest/gtest.h>

#include "service/consoleFiles.h"
#include "service/contentCoding.h"
#include "service/requestPolicy.h"
#include "service/serviceRoutes.h"

namespace {

// The defaults describe a program, not a browser: no Origin, fromBrowser left as it is, no content
// type, and a host that is a plain address. Tests change single fields from there.
HttpRequest request(const std::string& method, const std::string& target, const std::string& body = {}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.keepAlive = true;
    r.host = "10.0.0.7:4664";
    r.body = body;
    return r;
}

// Takes its request by value, so a test can pass a fresh one and keep the result. Origin and host
// are set separately because the policy compares the two.
HttpRequest fromPage(HttpRequest r, const std::string& origin, const std::string& host = "10.0.0.7:4664") {
    r.hasOrigin = true;
    r.fromBrowser = true;  // as the reader marks every request with an Origin
    r.origin = origin;
    r.host = host;
    return r;
}

// Returns the first field of that name, compared with exact case.
std::string header(const HttpAnswer& answer, const std::string& name) {
    for (const auto& [field, value] : answer.headers) {
        if (field == name) {
            return value;
        }
    }
    // Cannot be mistaken for a header that is present but empty, and tables can state it as the
    // expected value.
    return "<none>";
}

class Routes : public ::testing::Test {
protected:
    // The call callback echoes what it was given, so a test sees the exact XML that reached it
    // after decoding. The own names are the machine's name, robot7, and two further names that are
    // allowed. The second limit, 1000, is the largest body.
    ServiceRoutes routes{{.call = [](const std::string& xml) { return "answer to " + xml; },
                          .metrics = [] { return std::string("halvornd_up 1\n"); },
                          .ownNames = [] { return OwnNames{"robot7", {"cell4", "cell4.plant.example"}}; }},
                         HttpLimits{8192, 1000}};
};

}  // namespace

// All variants must end in the same call with the same XML and the same response type.
TEST_F(Routes, CallsOnEitherPathAndWhatClientsSendBesideTheStandardForm) {
    struct Case {
        const char* name;
        HttpRequest request;
        std::string body;
    };
    HttpRequest gzipCall = request("POST", "/RPC2", gzipped("<methodCall/>", 6));
    gzipCall.contentEncoding = "gzip";
    HttpRequest typed = request("POST", "/", "<methodCall/>");
    typed.contentType = "application/xml; charset=UTF-8";
    // An absolute target is reduced to its path: scheme, authority and query go, the scheme in
    // either case, and a missing path counts as the root, which takes calls too.
    const Case cases[] = {
        {"POST /RPC2", request("POST", "/RPC2", "<methodCall/>"), "answer to <methodCall/>"},
        {"POST / (a URL without a path)", request("POST", "/", "<methodCall/>"), "answer to <methodCall/>"},
        {"absolute target", request("POST", "http://10.0.0.7:4664/RPC2?x=1", "<m/>"), "answer to <m/>"},
        {"absolute target without path", request("POST", "HTTP://10.0.0.7:4664", "<m/>"), "answer to <m/>"},
        {"gzip body", gzipCall, "answer to <methodCall/>"},
        {"application/xml", typed, "answer to <methodCall/>"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = routes(c.request);
        EXPECT_EQ(answer.status, 200) << c.name;
        EXPECT_EQ(answer.contentType, "text/xml; charset=utf-8") << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
    }

    // 1001 spaces compress to far less than the limit of 1000, so only a check on the unpacked
    // size can answer 413 here.
    HttpRequest bomb = request("POST", "/RPC2", gzipped(std::string(1001, ' '), 9));
    bomb.contentEncoding = "gzip";
    EXPECT_EQ(routes(bomb).status, 413);
    // Data that claims to be gzip but does not unpack is the client's error, 400; a coding the
    // service does not know is 415.
    HttpRequest broken = request("POST", "/RPC2", "not gzip");
    broken.contentEncoding = "gzip";
    EXPECT_EQ(routes(broken).status, 400);
    HttpRequest brotli = request("POST", "/RPC2", "x");
    brotli.contentEncoding = "br";
    EXPECT_EQ(routes(brotli).status, 415);
    // The refusal names the codings a client may use instead.
    EXPECT_EQ(header(routes(brotli), "Accept-Encoding"), "gzip, deflate");
}

TEST_F(Routes, ThePageTheMetricsAndWhatEachPathAllows) {
    // The root serves two purposes: GET brings the page, POST makes a call.
    const HttpAnswer page = routes(request("GET", "/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    // Keeps other sites from showing the console inside a frame of theirs.
    EXPECT_NE(header(page, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    // Runs over the embedded files themselves, so a newly added one is covered without a change
    // here; each must come back byte for byte under its own path.
    for (const EmbeddedFile& file : consoleFiles()) {
        EXPECT_EQ(routes(request("GET", std::string(file.path))).body, file.bytes) << file.path;
    }
    EXPECT_EQ(routes(request("HEAD", "/uPlot.iife.min.js")).status, 200);
    EXPECT_NE(routes(request("GET", "/licences/uPlot.txt")).body.find("MIT License"), std::string::npos);

    // The query is cut off before the path is looked up.
    const HttpAnswer metrics = routes(request("GET", "/metrics?x"));
    EXPECT_EQ(metrics.body, "halvornd_up 1\n");
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");

    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string allow;
    };
    // A known path with a wrong method is 405 and lists what it allows, while an unknown path is
    // 404 without an Allow header. OPTIONS on a path lists the same methods as its 405, and the
    // asterisk stands for the whole service.
    const Case cases[] = {
        {"GET", "/RPC2", 405, "POST, OPTIONS"},
        {"PUT", "/", 405, "GET, HEAD, POST, OPTIONS"},
        {"DELETE", "/metrics", 405, "GET, HEAD, OPTIONS"},
        {"POST", "/metrics", 405, "GET, HEAD, OPTIONS"},
        {"OPTIONS", "/RPC2", 204, "POST, OPTIONS"},
        {"OPTIONS", "*", 204, "GET, HEAD, POST, OPTIONS"},
        {"GET", "/../etc/passwd", 404, "<none>"},
        {"GET", "/favicon.ico", 404, "<none>"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = routes(request(c.method, c.target));
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(header(answer, "Allow"), c.allow) << c.method << " " << c.target;
        // Answering with an error must not end the connection, since the request itself was read
        // in full.
        EXPECT_FALSE(answer.close) << c.method << " " << c.target;
    }
}

TEST_F(Routes, AWebPageOfAnotherSiteCanNeitherCallNorAskLeave) {
    // Plain text, like the two form types below, is what a browser sends to another site without a
    // preflight request, so the content type alone has to stop it; no Origin is set here.
    HttpRequest plainText = request("POST", "/RPC2", "<methodCall/>");
    plainText.contentType = "text/plain;charset=UTF-8";
    EXPECT_EQ(routes(plainText).status, 415) << "what a page elsewhere may send without asking";
    // The lone semicolon is a header without a type in it. It is refused, whereas a request with
    // no content type at all is accepted, as the calls above show.
    for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ";"}) {
        HttpRequest other = request("POST", "/RPC2", "<methodCall/>");
        other.contentType = type;
        EXPECT_EQ(routes(other).status, 415) << type;
    }

    struct Case {
        const char* name;
        std::string origin;
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"the console itself", "http://10.0.0.7:4664", "10.0.0.7:4664", 200},
        {"by its name", "http://robot7:4664", "ROBOT7:4664", 200},
        {"on the local link", "http://robot7.local:4664", "robot7.local:4664", 200},
        {"localhost", "http://localhost:4664", "localhost:4664", 200},
        {"IPv6", "http://[::1]:4664", "[::1]:4664", 200},
        {"port 80", "http://10.0.0.7", "10.0.0.7:80", 200},
        {"another site", "http://attacker.example", "10.0.0.7:4664", 403},
        {"another port", "http://10.0.0.7:8080", "10.0.0.7:4664", 403},
        {"https page", "https://10.0.0.7:4664", "10.0.0.7:4664", 403},
        {"sandboxed or file page", "null", "10.0.0.7:4664", 403},
        {"two origins", "http://10.0.0.7:4664, http://attacker.example", "10.0.0.7:4664", 403},
        {"rebound name", "http://attacker.example:4664", "attacker.example:4664", 403},
        {"a name ending like ours", "http://robot7.attacker.example:4664", "robot7.attacker.example:4664", 403},
        {"no host", "http://10.0.0.7:4664", "", 403},
    };
    for (const Case& c : cases) {
        HttpRequest call = fromPage(request("POST", "/RPC2", "<methodCall/>"), c.origin, c.host);
        // An XML type, so that the content type cannot be the reason for a refusal and only origin
        // and host decide.
        call.contentType = "text/xml";
        EXPECT_EQ(routes(call).status, c.status) << c.name;
        const HttpAnswer preflight = routes(fromPage(request("OPTIONS", "/RPC2"), c.origin, c.host));
        // A preflight follows the same decision as the call, with 204 in place of 200, and keeps
        // its Allow header even when refused.
        EXPECT_EQ(preflight.status, c.status == 200 ? 204 : 403) << c.name;
        EXPECT_NE(header(preflight, "Allow"), "<none>") << c.name;
        // Without such a header a browser does not let a page of another origin go on to its call,
        // so none may appear, not even for the console's own origin.
        for (const auto& [field, value] : preflight.headers) {
            EXPECT_FALSE(field.starts_with("Access-Control-Allow")) << c.name << ": " << field;
        }
        // Reading is held to the same rule as calling, although it changes nothing.
        EXPECT_EQ(routes(fromPage(request("GET", "/metrics"), c.origin, c.host)).status, c.status) << c.name;
    }
    // A page by a name given with --allow-host is the console itself.
    EXPECT_EQ(routes(fromPage(request("GET", "/metrics"), "http://cell4:4664", "cell4:4664")).status, 200);
    // An absolute target names the host the origin is held against.
    HttpRequest absolute = fromPage(request("POST", "http://robot7:4664/RPC2", "<m/>"), "http://robot7:4664", "x");
    // The Host header here is just "x"; the request passes only because the authority in the
    // target takes its place.
    EXPECT_EQ(routes(absolute).status, 200);
}

TEST_F(Routes, ABrowserByANameNotOfThisMachineGetsNothingOnAnyPath) {
    // A rebound name's page reads with plain GETs, which carry no Origin.
    for (const char* target : {"/", "/metrics", "/console.js", "/RPC2", "/nowhere", "*"}) {
        // All 24 pairs give 403, even /nowhere, which otherwise is 404, and /RPC2 with GET,
        // otherwise 405. The host check therefore has to run before paths and methods are looked
        // at.
        for (const char* method : {"GET", "HEAD", "POST", "OPTIONS"}) {
            HttpRequest r = request(method, target, "<methodCall/>");
            r.host = "rebound.example:4664";
            r.fromBrowser = true;
            EXPECT_EQ(routes(r).status, 403) << method << " " << target;
            r.fromBrowser = false;  // a scraper or front end by any name
            // Same host, same request: only the browser mark makes the difference. The status may
            // still be 404 or 405, so just 403 is ruled out.
            EXPECT_NE(routes(r).status, 403) << method << " " << target;
        }
    }
    struct Case {
        const char* host;
        int status;
    };
    // Names are compared whole, without regard to case or a final dot. cell4.example shares only
    // the start of an allowed name and plant.example only its end, so both are refused, as is a
    // browser that sends no host.
    for (const Case& c : {Case{"10.0.0.7:4664", 200}, Case{"robot7:4664", 200}, Case{"CELL4.:4664", 200},
                          Case{"cell4.plant.example:4664", 200}, Case{"cell4.example:4664", 403},
                          Case{"plant.example:4664", 403}, Case{"", 403}}) {
        HttpRequest r = request("GET", "/metrics");
        r.host = c.host;
        r.fromBrowser = true;
        EXPECT_EQ(routes(r).status, c.status) << c.host;
    }
}

TEST(RequestPolicy, TargetsHostsAndMediaTypes) {
    // Query and fragment are dropped, a missing leading slash is added, and the asterisk stays as
    // it is because it is not a path.
    EXPECT_EQ(splitTarget("/RPC2?x#y").path, "/RPC2");
    EXPECT_EQ(splitTarget("http://h:1").path, "/");
    EXPECT_EQ(splitTarget("http://h:1").authority, "h:1");
    EXPECT_EQ(splitTarget("https://h/metrics?q").path, "/metrics");
    EXPECT_EQ(splitTarget("*").path, "*");
    EXPECT_EQ(splitTarget("RPC2").path, "/RPC2");

    for (const char* own : {"127.0.0.1", "192.168.1.10:4664", "[fe80::1]:4664", "[::1]", "localhost.", "a.localhost:1",
                            "robot7", "Robot7.local"}) {
        EXPECT_TRUE(hostIsOwn(own, {"robot7", {}})) << own;
    }
    for (const char* other : {"example.com", "robot7.example.com", "2130706433", "127.1", "[::1", "[::1]x", "robot7:x",
                              "", "0x7f.0.0.1"}) {
        EXPECT_FALSE(hostIsOwn(other, {"robot7", {}})) << other;
    }
    EXPECT_FALSE(hostIsOwn("robot7", {})) << "no name: only addresses and localhost";
    // An empty machine name does not get in the way of the names given as allowed.
    EXPECT_TRUE(hostIsOwn("Cell4:4664", {"", {"cell4"}}));
    EXPECT_FALSE(hostIsOwn("cell4.local", {"", {"cell4"}})) << "a name given is taken as it is";

    const std::string_view chrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120";
    // Each of these four checks sets one sign of a browser and leaves the others off, so every
    // sign must suffice by itself.
    EXPECT_TRUE(madeByBrowser({.origin = true, .fetchMetadata = false, .acceptLanguage = false, .userAgent = ""}));
    EXPECT_TRUE(madeByBrowser({.origin = false, .fetchMetadata = true, .acceptLanguage = false, .userAgent = ""}));
    EXPECT_TRUE(madeByBrowser({.origin = false, .fetchMetadata = false, .acceptLanguage = true, .userAgent = "curl/8.0"}))
        << "a page changed its User-Agent";
    EXPECT_TRUE(madeByBrowser({.origin = false, .fetchMetadata = false, .acceptLanguage = false, .userAgent = chrome}));
    // Programs with none of the signs. The last one differs from a browser's text only in its
    // small m, so the match on the user agent minds case.
    for (const std::string_view client : {"", "Prometheus/2.42.0", "Python-xmlrpc/3.11", "Xmlrpc-c/1.59 Curl/7.88",
                                          "curl/7.88.1", "Go-http-client/1.1", "mozilla/5.0"}) {
        EXPECT_FALSE(madeByBrowser({.origin = false, .fetchMetadata = false, .acceptLanguage = false, .userAgent = client}))
            << client;
    }

    // A valid name comes back in lower case without its final dot. An empty result means it was
    // not usable: a port, a scheme, a space, or a leading hyphen or dot.
    for (const auto& [text, name] : {std::pair<const char*, const char*>{"Robot1", "robot1"}, {"robot1.example.", "robot1.example"},
                                     {"", ""}, {"robot1:4664", ""}, {"http://robot1", ""}, {"robot 1", ""},
                                     {"-robot", ""}, {".robot", ""}}) {
        EXPECT_EQ(hostNameOption(text), name) << text;
    }

    // Case, surrounding spaces and parameters do not matter, and a missing type counts as XML.
    for (const char* xml : {"text/xml", "TEXT/XML; charset=utf-8", " application/xml ;x=y", ""}) {
        EXPECT_TRUE(isXmlMediaType(xml)) << xml;
    }
    // The type must match to its end, so text/xml2 fails, and parameters without a type are not
    // the same as no header.
    for (const char* other : {"text/plain", "text/xml2", "application/json", "text/html", "; charset=utf-8"}) {
        EXPECT_FALSE(isXmlMediaType(other)) << other;
    }
    // Asks the real machine, so only that some name is found can be checked.
    EXPECT_FALSE(localMachineName().empty());
}
