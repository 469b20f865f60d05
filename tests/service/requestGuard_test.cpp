// The look at a call's XML before the library parses it.
#include <string>

#include <gtest/gtest.h>

#include "service/requestGuard.h"

namespace {

// Joins copies without a separator, so the tag counts in the table below are exact.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

}  // namespace

// Besides depth and declarations this table covers the encoding of the body, which must be
// well-formed UTF-8.
TEST(RequestGuard, RefusesDeepNestingAndDeclarationsAndNothingAFrontEndSends) {
    const std::string call = "<?xml version=\"1.0\"?><methodCall><methodName>set_config</methodName><params>"
                             "<param><value><int>5</int></value></param>"
                             "<param><value><string>a&lt;b&gt;</string></value></param>"
                             "<param><value/></param></params></methodCall>";
    struct Case {
        const char* name;
        std::string body;
        RequestVerdict verdict;
    };
    // The encoding rows come last. In UTF-16 a zero byte follows each ASCII character, so a search
    // for the bytes of a document type would miss it; that string needs its explicit length of 12
    // because of those zeros. C0 BC is a two-byte spelling of the less-than sign, ED A0 80 would
    // be U+D800, F4 90 80 80 would be U+110000, and E2 82 lacks its third byte. The accepted row
    // mixes characters of two, three and four bytes.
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
        {"UTF-8 text of every length", "<s>\u00e9\u20ac\U0001F600\xef\xbb\xbf</s>", RequestVerdict::Accepted},
        {"a declaration in UTF-16", std::string("\xff\xfe<\0!\0D\0O\0C\0", 12), RequestVerdict::NotUtf8},
        {"Latin-1", "<s>\xe9</s>", RequestVerdict::NotUtf8},
        {"overlong '<'", "\xc0\xbc!DOCTYPE", RequestVerdict::NotUtf8},
        {"surrogate", "\xed\xa0\x80", RequestVerdict::NotUtf8},
        {"past U+10FFFF", "\xf4\x90\x80\x80", RequestVerdict::NotUtf8},
        {"cut short", "<s>\xe2\x82", RequestVerdict::NotUtf8},
    };
    // The name goes with the failure, since the bodies themselves are long or not printable.
    for (const Case& c : cases) {
        EXPECT_EQ(checkRequestBody(c.body), c.verdict) << c.name;
    }
    // Every verdict that refuses has its own fault code, so a new verdict needs a line here as
    // well.
    EXPECT_NE(refusalResponse(RequestVerdict::TooDeep).find("<i4>-509</i4>"), std::string::npos);
    EXPECT_NE(refusalResponse(RequestVerdict::Declaration).find("<i4>-503</i4>"), std::string::npos);
    EXPECT_NE(refusalResponse(RequestVerdict::NotUtf8).find("<i4>-510</i4>"), std::string::npos);
}

// What clients send in the single-byte encodings every XML parser reads is taken as UTF-8 with
// the same characters; everything else is left for the guard to judge.
TEST(RequestGuard, LatinOneAndAsciiCallsBecomeUtf8AndNothingElseChanges) {
    // Expected is written out in full even where nothing changes, so a conversion that touches
    // such a body shows up.
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    const std::string call = "<methodCall><methodName>set_config</methodName></methodCall>";
    // A Latin-1 byte from 80 up becomes two bytes: F4 gives C3 (C0 plus its top two bits) and B4
    // (80 plus its low six bits). Only the encoding's name is replaced in the declaration; quote
    // style and spacing stay. A body that declares no encoding, declares another one, or never
    // ends its declaration comes back unchanged. Rows 0 and 4 are used again by index below the
    // loop, so new rows belong at the end.
    const Case cases[] = {
        {"ISO-8859-1", "<?xml version='1.0' encoding='iso-8859-1'?>\n<v>h\xF4te \xB0</v>",
         "<?xml version='1.0' encoding='UTF-8'?>\n<v>h\xC3\xB4te \xC2\xB0</v>"},
        {"latin1, double quotes", "<?xml version=\"1.0\" encoding=\"latin1\" ?><v>\xE9</v>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><v>\xC3\xA9</v>"},
        {"US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + call,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + call},
        {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><v>\xC3\xA9</v>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><v>\xC3\xA9</v>"},
        {"no declaration", "<v>\xE9</v>", "<v>\xE9</v>"},
        {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + call,
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + call},
        {"no encoding", "<?xml version=\"1.0\"?><v>\xE9</v>", "<?xml version=\"1.0\"?><v>\xE9</v>"},
        {"unterminated declaration", "<?xml version=\"1.0\" encoding=\"latin1\"", "<?xml version=\"1.0\" encoding=\"latin1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(asUtf8(c.body), c.expected);
    }
    // After conversion the guard takes it; undeclared Latin-1 is still not UTF-8.
    EXPECT_EQ(checkRequestBody(asUtf8(cases[0].body)), RequestVerdict::Accepted);
    // Row 4 has no declaration, so its single byte E9 passes through as it is and is then refused.
    EXPECT_EQ(checkRequestBody(asUtf8(cases[4].body)), RequestVerdict::NotUtf8);
}
