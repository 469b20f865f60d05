// Connection and package framing of the controller link, over real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "rtsi/rtsiTestSupport.h"

namespace {

// Tests the layer below the control calls: byte order, connecting, and sending and receiving
// single packages. A package starts with a 2-byte size and a command byte. sendPackage takes the
// size from the package and refuses one above the given bound, while receivePackage skips other
// commands until the awaited one arrives. Errors come back in an Outcome, and linkBroken()
// separates a lost or absent connection from a mere refusal. Receiving closes the socket itself
// only on an impossible header; after an end of stream it is state() that disconnects.
TEST(RtsiFlipBytes, ReversesEachValue) {
    // 250.0 is 406F400000000000 as a 64-bit double. The expected bytes have the high end first,
    // which holds when the host is little-endian.
    double frequency = 250.0;
    Rtsi::flipBytes(&frequency, sizeof frequency);
    EXPECT_EQ(bytesOf(&frequency, 8), hex("40 6F 40 00 00 00 00 00"));

    std::uint8_t three[3] = {1, 2, 3};
    Rtsi::flipBytes(three, 3);
    EXPECT_EQ(bytesOf(three, 3), hex("03 02 01"));

    // Lengths 1 and 0 have nothing to swap and must leave the value alone.
    std::uint8_t one = 7;
    Rtsi::flipBytes(&one, 1);
    Rtsi::flipBytes(&one, 0);
    EXPECT_EQ(one, 7);
}

TEST(RtsiConnect, SecondConnectFailsAndKeepsTheConnection) {
    ScriptedPeer peer(hex("00 04 56 01"));
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    const Rtsi::Outcome again = rtsi.connect("127.0.0.1", peer.port());
    ASSERT_FALSE(again);
    // The error must come from the existing connection. The version check that follows then shows
    // that the first socket still works, and the peer sees that one request only.
    EXPECT_EQ(again.error(), boost::asio::error::already_open);
    EXPECT_TRUE(rtsi.versionCheck());
    rtsi.disconnect();
    EXPECT_EQ(peer.join(), hex("00 05 56 00 01"));
}

TEST(RtsiConnect, FailuresCloseTheSocketSoALaterConnectWorks) {
    // A name no one knows: no hosts entry, and a name server that is not there.
    Rtsi::LinkTimings timings;
    timings.lookup.hosts = "/dev/null";
    timings.lookup.resolvConf = "/proc/self/no-such-file";  // then 127.0.0.1, where nothing answers
    timings.lookup.dnsPort = 9;                              // discard: nothing listens there
    // One object makes all three connects of this test. If a failed attempt left its socket open,
    // the next one would end with already_open instead of its own result.
    Rtsi rtsi(timings);
    const Rtsi::Outcome unknown = rtsi.connect("no-such-host.invalid", 30004);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(Rtsi::linkBroken(unknown.error()));

    int closedPort = 0;
    {
        // The inner scope frees the port again. The client is declared after the peer and so is
        // destroyed before it.
        ScriptedPeer unused;  // a port that was just free; nothing listens there afterwards
        closedPort = unused.port();
        Rtsi client;
        ASSERT_TRUE(client.connect("127.0.0.1", closedPort));
    }
    const Rtsi::Outcome refused = rtsi.connect("127.0.0.1", closedPort);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), boost::asio::error::connection_refused);
    EXPECT_EQ(rtsi.state(), Rtsi::Disconnected);

    ScriptedPeer peer(hex("00 04 56 01"));
    ASSERT_TRUE(connectTo(rtsi, peer));
    EXPECT_EQ(rtsi.state(), Rtsi::Connected);
    EXPECT_TRUE(rtsi.versionCheck());
    rtsi.disconnect();
}

TEST(RtsiTransport, FailsThroughTheErrorCodeWithoutAConnection) {
    Rtsi rtsi;
    // A complete and correct package, so that only the missing connection can be the reason for
    // the failure.
    const Bytes request = hex("00 05 56 00 01");
    const Rtsi::Outcome sent = rtsi.sendPackage(request.data(), 5);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(Rtsi::linkBroken(sent.error()));
    std::uint8_t buffer[4] = {};
    const Rtsi::Outcome received = rtsi.receivePackage(Rtsi::Start, buffer, 4);
    ASSERT_FALSE(received);
    EXPECT_TRUE(Rtsi::linkBroken(received.error()));
}

TEST(RtsiMessageSend, RefusesAPackageLargerThanItsBufferBound) {
    ScriptedPeer peer;
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    const Bytes request = hex("00 05 56 00 01");
    // The header says 5 bytes and the bound is 4, so the package is refused. The same bytes pass
    // with a bound of 5, and the peer receives them once, which shows that the refused call sent
    // nothing.
    const Rtsi::Outcome tooLarge = rtsi.sendPackage(request.data(), 4);
    ASSERT_FALSE(tooLarge);
    EXPECT_FALSE(Rtsi::linkBroken(tooLarge.error()));  // refused, the link is fine
    EXPECT_TRUE(rtsi.sendPackage(request.data(), 5));
    rtsi.disconnect();
    EXPECT_EQ(peer.join(), request);
}

// What receivePackage makes of the bytes a controller sends, and whether the stream is still on a
// header afterwards (the next package, a Pause reply, is read whole).
TEST(RtsiMessageRecv, DeliversTheAwaitedPackageAndKeepsTheStreamAligned) {
    // Follows each case's stream. It can be read whole only if the call before it consumed
    // complete packages.
    const Bytes next = hex("00 04 50 01");
    struct Case {
        const char* name;
        Bytes stream;
        Rtsi::Command awaited;
        int bufferSize;
        bool result;
        Bytes delivered;  // the buffer's first bytes afterwards (size in host order)
        std::string log;
    };
    // AA is the fill pattern, so it marks bytes the call did not write. A package that is too
    // large still delivers its header, 05 00 53, but none of its body. The size is turned into
    // host order, hence 05 00 for the received 00 05. A buffer of 2 bytes cannot hold the 3-byte
    // header, so nothing is read from the stream.
    const std::vector<Case> cases = {
        {"package exactly as large as the buffer", hex("00 04 53 01"), Rtsi::Start, 4, true, hex("04 00 53 01"), ""},
        {"package of size 3 has an empty body", hex("00 03 53"), Rtsi::Start, 4, true, hex("03 00 53 AA"), ""},
        {"package one byte too large is skipped whole", hex("00 05 53 01 00"), Rtsi::Start, 4, false,
         hex("05 00 53 AA"), errorLine("RTSI recv buff too small. Target cmd: 83, target size 5, max buff size:4, ")},
        {"other commands are skipped silently",
         concat({package(Rtsi::TextMessage, concat({hex("02"), text("hi"), hex("01"), text("c"), hex("02")})),
                 package(Rtsi::VersionCheck, hex("01")), hex("00 06 55 01 AA BB")}),
         Rtsi::DataPackage, 8, true, hex("06 00 55 01 AA BB AA AA"), ""},
        {"a buffer of 2 bytes reads nothing", hex(""), Rtsi::Start, 2, false, hex("AA AA"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(concat({c.stream, next}));
        Rtsi rtsi;
        ASSERT_TRUE(connectTo(rtsi, peer));
        std::uint8_t buffer[8];
        std::memset(buffer, 0xAA, sizeof buffer);
        StdoutCapture capture;
        const Rtsi::Outcome received = rtsi.receivePackage(c.awaited, buffer, c.bufferSize);
        EXPECT_EQ(received.ok(), c.result);
        EXPECT_EQ(capture.finish(), c.log);
        // A package that does not fit is an error of the call and not of the link, so the caller
        // may go on receiving.
        EXPECT_TRUE(received || !Rtsi::linkBroken(received.error()));
        EXPECT_EQ(bytesOf(buffer, c.delivered.size()), c.delivered);

        std::uint8_t reply[4] = {};
        // If the two body bytes of the oversized package stayed unread, 01 00 would be taken here
        // as a size of 256 and all later packages would be misread.
        EXPECT_TRUE(rtsi.receivePackage(Rtsi::Pause, reply, sizeof reply));
        EXPECT_EQ(bytesOf(reply, 4), hex("04 00 50 01"));
    }
}

TEST(RtsiMessageRecv, WrongHeaderLogsAndDisconnects) {
    // A size counts its own 2 bytes and the command, so a value below 3 cannot be right. The start
    // of the next package is then unknown, and the connection is given up.
    for (int size : {0, 1, 2}) {
        SCOPED_TRACE(size);
        ScriptedPeer peer(Bytes{0x00, static_cast<std::uint8_t>(size), Rtsi::Start});
        Rtsi rtsi;
        ASSERT_TRUE(connectTo(rtsi, peer));
        std::uint8_t buffer[4] = {};
        StdoutCapture capture;
        EXPECT_FALSE(rtsi.receivePackage(Rtsi::Start, buffer, sizeof buffer));
        EXPECT_EQ(rtsi.state(), Rtsi::Disconnected);
        // One line only: the receive has closed the socket, so state() has nothing left to find or
        // log.
        EXPECT_EQ(capture.finish(), errorLine("RTSI error packet head, will disconnect robot " + std::to_string(size)));
        // Closed: a further receive fails at once.
        const Rtsi::Outcome closed = rtsi.receivePackage(Rtsi::Start, buffer, sizeof buffer);
        ASSERT_FALSE(closed);
        EXPECT_TRUE(Rtsi::linkBroken(closed.error()));
    }
}

TEST(RtsiMessageRecv, EndOfStreamInsideAPackageFailsWithoutDisconnecting) {
    struct Case {
        const char* name;
        Bytes stream;
    };
    // Each stream ends before its package is complete. 00 34 announces 52 bytes, which is the 4
    // bytes up to the recipe id and six doubles. The last case ends while a text message is being
    // skipped: 13 bytes should follow its header and one does.
    const std::vector<Case> cases = {
        {"after the header", hex("00 34 55")},
        {"inside the body", hex("00 34 55 01 3F F0")},
        {"inside the header", hex("00 34")},
        {"inside a skipped package", hex("00 10 4D 01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument makes the peer end its stream after these bytes, which the client
        // sees as eof.
        ScriptedPeer peer(c.stream, true);
        Rtsi rtsi;
        ASSERT_TRUE(connectTo(rtsi, peer));
        std::uint8_t buffer[64] = {};
        StdoutCapture capture;
        const Rtsi::Outcome received = rtsi.receivePackage(Rtsi::DataPackage, buffer, sizeof buffer);
        ASSERT_FALSE(received);
        EXPECT_EQ(received.error(), boost::asio::error::eof);
        // Still counted as connected: state() has to look at the socket to find it closed.
        EXPECT_EQ(rtsi.state(), Rtsi::Disconnected);
        EXPECT_EQ(capture.finish(), infoLine("RTSI tcp is not established will disconnect"));
    }
}

TEST(RtsiDisconnect, ClosesOnceAndLeavesSendsFailing) {
    ScriptedPeer peer;
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    StdoutCapture capture;
    rtsi.disconnect();
    // A second disconnect has to be harmless and silent.
    rtsi.disconnect();
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(rtsi.state(), Rtsi::Disconnected);
    const Bytes request = hex("00 03 53");
    const Rtsi::Outcome sent = rtsi.sendPackage(request.data(), 3);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(Rtsi::linkBroken(sent.error()));
    EXPECT_TRUE(peer.join().empty());
}

}  // namespace
