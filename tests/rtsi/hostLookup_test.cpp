// Host lookups against name servers of the test's own on loopback: the hosts file first, then
// DNS with its search list, answers that must match, TCP for what did not fit, and a deadline
// that holds however long resolv.conf would wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <boost/asio/error.hpp>

#include "rtsi/fakeNameServer.h"
#include "rtsi/hostLookup.h"
#include "rtsi/rtsiTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// resolv.conf and hosts of the test's own, and the options that point the lookup at them.
class Files {
public:
    Files(const std::string& resolvConf, const std::string& hosts = "127.0.0.1 localhost\n") {
        // mkdtemp writes the folder's real name over the X's, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/halvorn-lookup-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        options.resolvConf = folder_ + "/resolv.conf";
        options.hosts = folder_ + "/hosts";
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a lookup opens the file.
        std::ofstream(options.resolvConf) << resolvConf;
        std::ofstream(options.hosts) << hosts;
        options.deadlineMs = 5000;
    }
    ~Files() { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    HostLookupOptions options;

private:
    std::string folder_;
};

// A failed lookup gives an empty list, so a comparison with expected addresses fails in the
// ordinary way instead of reading a value that isn't there.
std::vector<std::string> texts(const LookupResult& result) {
    std::vector<std::string> out;
    for (const auto& address : result ? result.value() : std::vector<boost::asio::ip::address>{}) {
        out.push_back(address.to_string());
    }
    return out;
}

LookupResult lookUp(const std::string& host, const HostLookupOptions& options) {
    // The deadline is a point in time fixed here, before the lookup starts, so whatever the lookup
    // tries shares the one budget of deadlineMs.
    return lookUpHost(host, options, Clock::now() + std::chrono::milliseconds(options.deadlineMs));
}

// Answers every A query for `name` with 10.0.0.9, and every other with "no such name".
FakeNameServer::Script knowing(const std::string& name) {
    // The name is captured by copy because the script runs on the server's thread long after this
    // function has returned.
    return [name](const Message& query, bool) -> std::vector<FakeNameServer::Send> {
        if (askedFor(query) == name + " A") {
            return {{replyTo(query, 0, {aRecord(kQuestionName, 10, 0, 0, 9)})}};
        }
        return {{replyTo(query, 3)}};
    };
}

TEST(HostLookup, TheHostsFileComesFirstAndANumericAddressAsksNoOne) {
    FakeNameServer server(knowing("controller"));
    Files files("nameserver 127.0.0.1\n", "10.0.0.5 Controller\n");
    files.options.dnsPort = server.port();
    EXPECT_EQ(texts(lookUp("controller", files.options)), std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(texts(lookUp("10.1.2.3", files.options)), std::vector<std::string>{"10.1.2.3"});
    int calls = 0;
    // A numeric address is returned without the waiting callback being called even once.
    EXPECT_EQ(texts(lookUpOutside("fd00::7", files.options, [&] { ++calls; })), std::vector<std::string>{"fd00::7"});
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(server.asked().empty());
}

TEST(HostLookup, AsksTheSearchListInOrderUntilANameIsThere) {
    FakeNameServer server(knowing("robot.site.example"));
    Files files("search plant.example site.example\nnameserver 127.0.0.1\n");
    files.options.dnsPort = server.port();
    const LookupResult found = lookUp("robot", files.options);
    EXPECT_EQ(texts(found), std::vector<std::string>{"10.0.0.9"});
    // The first name got "no such name", which moves the lookup on to the next suffix. The log
    // grows with each query, so it is read before the second lookup adds to it.
    EXPECT_EQ(server.asked(), (std::vector<std::string>{"robot.plant.example A", "robot.site.example A"}));

    const LookupResult missing = lookUp("nowhere", files.options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), boost::asio::error::host_not_found);
}

TEST(HostLookup, IPv6OnlyForANameWithoutAnIPv4Address) {
    Message v6(16, 0);
    v6[0] = 0xfd;
    v6[15] = 9;
    // The script reads v6 by reference from the server's thread; v6 is declared first, so it is
    // destroyed only after the server's destructor has joined that thread.
    FakeNameServer server([&](const Message& query, bool) -> std::vector<FakeNameServer::Send> {
        const std::string asked = askedFor(query);
        if (asked == "dual A") {
            return {{replyTo(query, 0, {aRecord(kQuestionName, 10, 0, 0, 9)})}};
        }
        if (asked == "v6only AAAA" || asked == "dual AAAA") {
            return {{replyTo(query, 0, {{kQuestionName, 28, v6}})}};
        }
        return {{replyTo(query, 0)}};  // the name is there, without such an address
    });
    Files files("nameserver 127.0.0.1\n");
    files.options.dnsPort = server.port();
    EXPECT_EQ(texts(lookUp("dual", files.options)), std::vector<std::string>{"10.0.0.9"});
    EXPECT_EQ(texts(lookUp("v6only", files.options)), std::vector<std::string>{"fd00::9"});
    // The script has an AAAA answer ready for "dual", so its absence from the log shows that an
    // IPv4 address ends the lookup without a second question.
    EXPECT_EQ(server.asked(), (std::vector<std::string>{"dual A", "v6only A", "v6only AAAA"}));
    // Both replies carry code 0 and no records, so the name exists and the error is no_data, not
    // the host_not_found of a name that isn't there.
    EXPECT_EQ(lookUp("neither", files.options).error(), boost::asio::error::no_data);
}

TEST(HostLookup, OnlyTheAnswerToTheQueryCounts) {
    // Before the true answer: one from another port (a forger's), one with another id, one
    // for another name; each would name another address.
    FakeNameServer server([](const Message& query, bool) -> std::vector<FakeNameServer::Send> {
        Message otherId = replyTo(query, 0, {aRecord(kQuestionName, 6, 6, 6, 1)});
        otherId[0] ^= 0x55;
        Message otherName = query;
        // Byte 12 is the label's length and 13 its first letter: "controller" becomes
        // "bontroller", while the id stays right.
        otherName[13] ^= 1;  // a letter of the name
        // The true answer goes last, so a lookup that took the first datagram, or gave up at a
        // wrong one, would fail. Each wrong reply has its own address, which tells in a failure
        // which check let it through.
        return {{replyTo(query, 0, {aRecord(kQuestionName, 6, 6, 6, 6)}), true},
                {otherId},
                {replyTo(otherName, 0, {aRecord(kQuestionName, 6, 6, 6, 2)})},
                {replyTo(query, 0, {aRecord(kQuestionName, 10, 0, 0, 9)})}};
    });
    Files files("nameserver 127.0.0.1\n");
    files.options.dnsPort = server.port();
    EXPECT_EQ(texts(lookUp("controller", files.options)), std::vector<std::string>{"10.0.0.9"});
}

TEST(HostLookup, AnAnswerThatDidNotFitIsAskedForOverTcp) {
    FakeNameServer server([](const Message& query, bool overTcp) -> std::vector<FakeNameServer::Send> {
        if (!overTcp) {
            // The UDP reply has the truncated flag and no records, so both addresses can come only
            // from the TCP exchange.
            return {{replyTo(query, 0, {}, 0x0200)}};
        }
        return {{replyTo(query, 0, {aRecord(kQuestionName, 10, 0, 0, 9), aRecord(kQuestionName, 10, 0, 0, 8)})}};
    });
    Files files("nameserver 127.0.0.1\n");
    files.options.dnsPort = server.port();
    EXPECT_EQ(texts(lookUp("controller", files.options)), (std::vector<std::string>{"10.0.0.9", "10.0.0.8"}));
    EXPECT_EQ(server.asked(), (std::vector<std::string>{"controller A", "tcp:controller A"}));
}

TEST(HostLookup, AServerThatFailsOrIsNotThereHandsOnToTheNext) {
    FakeNameServer good(knowing("controller"));
    // The options hold one dnsPort for all name servers, so the good server picks a free port
    // first and this one binds the same number on another loopback address.
    FakeNameServer failing([](const Message& query, bool) -> std::vector<FakeNameServer::Send> {
        return {{replyTo(query, 2)}};
    }, "127.0.0.2", good.port());
    for (const std::string first : {"127.0.0.2", "127.0.0.3"}) {  // failing; nothing listening
        SCOPED_TRACE(first);
        Files files("nameserver " + first + "\nnameserver 127.0.0.1\noptions timeout:30\n");
        files.options.dnsPort = good.port();
        const auto started = Clock::now();
        EXPECT_EQ(texts(lookUp("controller", files.options)), std::vector<std::string>{"10.0.0.9"});
        // The 30 s timeout is longer than the 5 s deadline, so sitting it out on the first server
        // would leave no time to ask the second.
        EXPECT_LT(Clock::now() - started, 5s) << "not the 30 s of a server that stays silent";
    }
    // Only failing servers: the lookup can be tried again later.
    Files failed("nameserver 127.0.0.2\n");
    failed.options.dnsPort = good.port();
    // Code 2 says nothing about whether the name exists, so the error differs from the
    // host_not_found of a server that denies it.
    EXPECT_EQ(lookUp("controller", failed.options).error(), boost::asio::error::host_not_found_try_again);
}

TEST(HostLookup, SilenceEndsAtTheDeadlineWhateverResolvConfAsks) {
    // Counted on the server's thread and read on the test's, hence atomic.
    std::atomic<int> queries{0};
    FakeNameServer silent([&](const Message&, bool) -> std::vector<FakeNameServer::Send> {
        ++queries;
        return {};
    });
    Files files("search a.example b.example\nnameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    files.options.dnsPort = silent.port();
    // Followed to the letter, resolv.conf would allow 5 attempts of 30 s for each of two search
    // names, 300 s in all; 300 ms has to win.
    files.options.deadlineMs = 300;
    int signs = 0;
    const auto started = Clock::now();
    const LookupResult result = lookUpOutside("controller", files.options, [&] { ++signs; });
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), boost::asio::error::timed_out);
    // The lower bound checks that the lookup really waits for a late answer; the upper one is
    // loose so that a slow machine doesn't fail the test.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_GE(signs, 1) << "the caller shows it is alive while it waits";
    EXPECT_EQ(queries.load(), 1) << "one unanswered query is enough to know the others would wait as long";
}

TEST(RtsiConnect, ReachesTheControllerByItsName) {
    ScriptedPeer peer(hex("00 04 56 01"));
    // The name stands only in the hosts file, and this test starts no name server, so the
    // connection depends on these options reaching the lookup through the link timings.
    Files files("nameserver 127.0.0.3\n", "127.0.0.1 cell7-controller\n");
    Rtsi::LinkTimings timings;
    timings.lookup = files.options;
    Rtsi rtsi(timings);
    ASSERT_TRUE(rtsi.connect("cell7-controller", peer.port()));
    EXPECT_TRUE(rtsi.versionCheck());
    rtsi.disconnect();
    peer.join();
}

}  // namespace
