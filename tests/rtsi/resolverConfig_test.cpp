// What resolv.conf and the hosts file say, read as the C library reads them.
#include <gtest/gtest.h>

#include "rtsi/resolverConfig.h"

namespace {

using boost::asio::ip::make_address;

// Checks the resolver's text handling without a network: every input is a string literal or a
// config built in the test. One test group turns resolv.conf text into a ResolverConfig, one looks
// up names in hosts text, and one orders the names to query from the config's search list and
// ndots. The last decides whether a host is already a numeric address. This helper turns addresses
// into strings, so the expected lists can be written as text.
std::vector<std::string> texts(const std::vector<boost::asio::ip::address>& addresses) {
    std::vector<std::string> out;
    for (const auto& address : addresses) {
        out.push_back(address.to_string());
    }
    return out;
}

TEST(ResolvConf, ReadsServersSearchDomainsAndOptions) {
    const ResolverConfig config = parseResolvConf(
        "# written by the network manager\n"
        "; another comment\n"
        "nameserver 192.168.1.1\n"
        "  nameserver\tfe80::1%lo   # the router\n"
        "nameserver not-an-address\n"
        "domain old.example\n"
        "search plant.example site.example.\n"
        "nameserver 10.0.0.1\n"
        "nameserver 10.0.0.2\n"
        "options rotate ndots:2 timeout:3 attempts:4 edns0\r\n");
    EXPECT_EQ(texts(config.nameservers), (std::vector<std::string>{"192.168.1.1", "fe80::1%lo", "10.0.0.1"}));
    EXPECT_EQ(config.search, (std::vector<std::string>{"plant.example", "site.example"}));
    EXPECT_EQ(config.ndots, 2);
    EXPECT_EQ(config.timeoutS, 3);
    EXPECT_EQ(config.attempts, 4);
}

TEST(ResolvConf, DefaultsBoundsAndTheLastSearchLine) {
    // Empty text still gives a usable config: the local machine as name server, ndots 1, a timeout
    // of 5 seconds and 2 attempts.
    const ResolverConfig empty = parseResolvConf("");
    EXPECT_EQ(texts(empty.nameservers), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(empty.search.empty());
    EXPECT_EQ((std::vector<int>{empty.ndots, empty.timeoutS, empty.attempts}), (std::vector<int>{1, 5, 2}));

    // Values out of range are moved to the nearest bound rather than ignored: 99 becomes 15, 0
    // becomes 1 and 900 becomes 5.
    const ResolverConfig bounded = parseResolvConf("options ndots:99 timeout:0 attempts:900\n");
    EXPECT_EQ((std::vector<int>{bounded.ndots, bounded.timeoutS, bounded.attempts}), (std::vector<int>{15, 1, 5}));
    // A value that is no number leaves ndots at 1, and -1 is raised to the minimum timeout of 1.
    // The bare word timeout at the end does not bring back the default of 5.
    const ResolverConfig wrong = parseResolvConf("options ndots:x timeout:-1 attempts:2x timeout\n");
    EXPECT_EQ((std::vector<int>{wrong.ndots, wrong.timeoutS, wrong.attempts}), (std::vector<int>{1, 1, 2}));

    EXPECT_EQ(parseResolvConf("search a.example b.example\ndomain c.example\n").search,
              std::vector<std::string>{"c.example"});
    // Two of the eight domains are dropped, since the list holds at most six.
    EXPECT_EQ(parseResolvConf("search a b c d e f g h\n").search.size(), 6u);
}

TEST(HostsFile, GivesEveryAddressOfANameInAnyCase) {
    const std::string hosts =
        "127.0.0.1\tlocalhost\n"
        "# 10.0.0.1 controller\n"
        "10.0.0.9 cell7-controller.plant.example Controller  # the robot of cell 7\n"
        "fd00::9 controller\n"
        "10.0.0.9 controller\n"
        "bad-address controller\n"
        "10.0.0.10\n";
    EXPECT_EQ(texts(hostsFileAddresses(hosts, "controller")), (std::vector<std::string>{"10.0.0.9", "fd00::9"}));
    // Case and a trailing dot in the requested name do not matter.
    EXPECT_EQ(texts(hostsFileAddresses(hosts, "CELL7-controller.plant.example.")), std::vector<std::string>{"10.0.0.9"});
    // A name has to match whole: the first label of a longer name is not enough.
    EXPECT_TRUE(hostsFileAddresses(hosts, "cell7-controller").empty());
    EXPECT_TRUE(hostsFileAddresses(hosts, "10.0.0.10").empty());
}

TEST(CandidateNames, FollowNdotsAndTheSearchList) {
    ResolverConfig config;
    // Only ndots changes from row to row. "robot.cell7" has one dot, so with ndots 1 it is tried
    // as given before the search domains, and with ndots 2 after them. A trailing dot marks a
    // complete name: the dot is removed and no domain is added.
    config.search = {"plant.example", "site.example"};
    const struct {
        std::string name;
        int ndots;
        std::vector<std::string> names;
    } cases[] = {
        {"robot", 1, {"robot.plant.example", "robot.site.example", "robot"}},
        {"robot.cell7", 1, {"robot.cell7", "robot.cell7.plant.example", "robot.cell7.site.example"}},
        {"robot.cell7", 2, {"robot.cell7.plant.example", "robot.cell7.site.example", "robot.cell7"}},
        {"robot.example.", 1, {"robot.example"}},
    };
    for (const auto& c : cases) {
        config.ndots = c.ndots;
        EXPECT_EQ(candidateNames(c.name, config), c.names) << c.name;
    }
    EXPECT_EQ(candidateNames("robot", ResolverConfig{}), std::vector<std::string>{"robot"});
}

TEST(NumericAddress, TakesWhatGetaddrinfoTookAsAnAddress) {
    // "127.1" is the old short form in which the last number fills the remaining bytes. A trailing
    // blank, extra text or a newline makes the host a name.
    const struct {
        const char* host;
        const char* address;  // null: a name
    } cases[] = {
        {"192.168.1.10", "192.168.1.10"}, {"127.1", "127.0.0.1"},   {"::1", "::1"},
        {"fe80::1%lo", "fe80::1%lo"},     {"controller", nullptr},  {"10.0.0.9 x", nullptr},
        {"", nullptr},                    {"1.2.3.4.5", nullptr},   {"controller.", nullptr},
        {"10.0.0.9\n", nullptr},
    };
    for (const auto& c : cases) {
        const auto address = numericAddress(c.host);
        if (c.address == nullptr) {
            EXPECT_FALSE(address) << c.host;
        } else {
            // ASSERT ends the test here, because the next line dereferences the result.
            ASSERT_TRUE(address) << c.host;
            EXPECT_EQ(address->to_string(), c.address);
        }
    }
}

}  // namespace
