// The DNS messages of a host lookup, as bytes: the query, and every kind of reply it may get.
#include <gtest/gtest.h>

#include "rtsi/dnsMessage.h"
#include "rtsi/fakeNameServer.h"
#include "rtsi/rtsiTestSupport.h"

namespace {

using dns::Answer;
using dns::RecordType;
using boost::asio::ip::make_address;

constexpr std::uint16_t kId = 0x1234;
constexpr std::uint16_t kTruncatedFlag = 0x0200;

// The result of buildQuery is dereferenced unchecked, so pass only names it accepts; the refused
// kinds are listed in NamesThatCannotBeAskedAreRefused.
Message query(const std::string& name = "robot.plant.example", RecordType type = RecordType::a) {
    return *dns::buildQuery(kId, name, type);
}

TEST(DnsQuery, AsksForTheNameWithRecursion) {
    // The capital R goes out as a small letter and the trailing dot adds no label. In the header,
    // 01 00 is the recursion-desired flag and 00 01 the count of one question; the tail is the
    // empty root label, type 1 (A) and class 1 (IN).
    EXPECT_EQ(*dns::buildQuery(0xBEEF, "Robot.example.", RecordType::a),
              concat({hex("BE EF 01 00 00 01 00 00 00 00 00 00"), hex("05"), text("robot"), hex("07"), text("example"),
                      hex("00 00 01 00 01")}));
    EXPECT_EQ(dns::buildQuery(1, "h", RecordType::aaaa)->back(), 1);
    // For "h" the header fills bytes 0 to 11, the name 12 to 14 and the type 15 and 16, so index
    // 16 is the low byte of the type: 28 for AAAA.
    EXPECT_EQ((*dns::buildQuery(1, "h", RecordType::aaaa))[16], 28);
}

TEST(DnsQuery, NamesThatCannotBeAskedAreRefused) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and one label of 61 make 253 characters. On the wire that is
    // 3 * 64 + 62 + 1 = 255 bytes, the most DNS allows for a name.
    const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(long253.size(), 253u);
    EXPECT_TRUE(dns::buildQuery(1, label63 + ".x", RecordType::a));
    EXPECT_TRUE(dns::buildQuery(1, long253, RecordType::a));
    // The last two names each break one limit by one: a label of 64 characters, then a name of 254
    // whose last label, at 62, is still short enough.
    for (const std::string& name : {std::string(""), std::string("."), std::string("a..b"), std::string(".a"),
                                    label63 + "a.x", long253 + "b"}) {
        EXPECT_FALSE(dns::buildQuery(1, name, RecordType::a)) << name;
    }
}

TEST(DnsAnswer, EachReplyReadsAsWhatItSays) {
    const Message q = query();
    const Message robot = encodedName("robot.plant.example");
    const Message alias = encodedName("cell7.plant.example");
    Message otherId = replyTo(q, 0, {aRecord(kQuestionName, 10, 0, 0, 9)});
    otherId[1] ^= 1;
    Message notAnAnswer = replyTo(q, 0, {aRecord(kQuestionName, 10, 0, 0, 9)});
    // Clears the top bit of the flags, which marks a message as a response; the id and question
    // still match.
    notAnAnswer[2] &= 0x7F;
    Message otherName = replyTo(*dns::buildQuery(kId, "robot.plant.examplf", RecordType::a), 0,
                                {aRecord(kQuestionName, 10, 0, 0, 9)});
    Message upperCase = replyTo(*dns::buildQuery(kId, "ROBOT.plant.EXAMPLE", RecordType::a), 0,
                                {aRecord(kQuestionName, 10, 0, 0, 9)});
    // buildQuery lowers the letters, so the reply built above holds "robot" after all. Byte 12 is
    // the label's length and byte 13 its first letter, so this puts a capital into the echoed
    // question.
    upperCase[13] = 'R';
    Message cut = replyTo(q, 0, {aRecord(kQuestionName, 10, 0, 0, 9), aRecord(kQuestionName, 10, 0, 0, 8)});
    // Takes two of the last address's four bytes while its length field still says 4, so the
    // second record runs past the end of the message.
    cut.resize(cut.size() - 2);
    Message cutAndSaidSo = cut;
    cutAndSaidSo[2] |= kTruncatedFlag >> 8;
    // A name whose pointer points at itself.
    Message loop = replyTo(q, 0, {aRecord({0xC0, 0x00}, 10, 0, 0, 9)});
    // The record is 16 bytes long: owner 2, type 2, class 2, TTL 4, length 2, address 4. Here it
    // starts at 12 + 21 + 4 = 37, so the pointer becomes C0 25, its own offset.
    const std::size_t owner = loop.size() - 16;
    loop[owner] = static_cast<std::uint8_t>(0xC0 | owner >> 8);
    loop[owner + 1] = static_cast<std::uint8_t>(owner);

    struct Case {
        const char* what;
        Message reply;
        Answer::Kind kind;
        std::vector<std::string> addresses;
        bool truncated = false;
    };
    // The rows keep three outcomes apart. A reply that doesn't match the id, question or response
    // bit is notOurs; one that matches but can't be parsed is malformed; one that parses without a
    // usable address is noData. The same cut bytes are malformed without the truncated flag and
    // give their whole first record with it.
    const Case cases[] = {
        {"one address", replyTo(q, 0, {aRecord(kQuestionName, 10, 0, 0, 9)}), Answer::Kind::addresses, {"10.0.0.9"}},
        {"two, and the name written out", replyTo(q, 0, {aRecord(robot, 10, 0, 0, 9), aRecord(robot, 10, 0, 0, 8)}),
         Answer::Kind::addresses, {"10.0.0.9", "10.0.0.8"}},
        {"through a CNAME, another name's address passed over",
         replyTo(q, 0, {aRecord(encodedName("elsewhere.example"), 1, 2, 3, 4), {kQuestionName, 5, alias},
                        aRecord(alias, 10, 0, 0, 7)}),
         Answer::Kind::addresses, {"10.0.0.7"}},
        {"CNAMEs in a loop", replyTo(q, 0, {{kQuestionName, 5, alias}, {alias, 5, robot}}), Answer::Kind::noData, {}},
        {"an address of class CH", replyTo(q, 0, {{kQuestionName, 1, {10, 0, 0, 9}, 3}}), Answer::Kind::noData, {}},
        {"an address five bytes long", replyTo(q, 0, {{kQuestionName, 1, {10, 0, 0, 9, 9}}}), Answer::Kind::noData, {}},
        {"no address", replyTo(q, 0), Answer::Kind::noData, {}},
        {"no such name", replyTo(q, 3), Answer::Kind::noSuchName, {}},
        {"server failure", replyTo(q, 2), Answer::Kind::serverFailed, {}},
        {"refused", replyTo(q, 5), Answer::Kind::serverFailed, {}},
        {"the question in other letters", upperCase, Answer::Kind::addresses, {"10.0.0.9"}},
        {"another id", otherId, Answer::Kind::notOurs, {}},
        {"a query, not an answer", notAnAnswer, Answer::Kind::notOurs, {}},
        {"another name's answer", otherName, Answer::Kind::notOurs, {}},
        {"another type's answer", replyTo(query("robot.plant.example", RecordType::aaaa), 0), Answer::Kind::notOurs, {}},
        {"shorter than a header", Message(q.begin(), q.begin() + 11), Answer::Kind::notOurs, {}},
        {"cut short", cut, Answer::Kind::malformed, {}},
        {"cut short, and said so: the whole records", cutAndSaidSo, Answer::Kind::addresses, {"10.0.0.9"}, true},
        {"truncated with nothing in it", replyTo(q, 0, {}, kTruncatedFlag), Answer::Kind::noData, {}, true},
        {"a pointer loop", loop, Answer::Kind::malformed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = dns::readAnswer(c.reply, kId, "robot.plant.example", RecordType::a);
        EXPECT_EQ(answer.kind, c.kind);
        std::vector<std::string> addresses;
        for (const auto& address : answer.addresses) {
            addresses.push_back(address.to_string());
        }
        // Compared as text and in order, so addresses must come out in the order of their records.
        EXPECT_EQ(addresses, c.addresses);
        EXPECT_EQ(answer.truncated, c.truncated);
    }
}

TEST(DnsAnswer, IPv6AddressesForAnIPv6Question) {
    const Message q = query("robot", RecordType::aaaa);
    Message v6(16, 0);
    v6[0] = 0xfd;
    v6[15] = 1;
    // The A record in this reply is well formed, but its type isn't the one asked for, so only the
    // type 28 record may come through.
    const Answer answer =
        dns::readAnswer(replyTo(q, 0, {{kQuestionName, 28, v6}, aRecord(kQuestionName, 10, 0, 0, 9)}), kId, "robot",
                        RecordType::aaaa);
    ASSERT_EQ(answer.kind, Answer::Kind::addresses);
    EXPECT_EQ(answer.addresses, std::vector{make_address("fd00::1")});
}

}  // namespace
