// Control requests of the controller link: exact request bytes, replies and connection states.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/error.hpp>

#include "rtsi/rtsiTestSupport.h"

namespace {

// Runs the control calls of Rtsi against a ScriptedPeer on loopback and compares three things: the
// call's result, the connection state and the log captured from standard output. Where the bytes
// sent matter, the test disconnects first and then compares what the peer's join() returns. A
// successful start() moves the state from Connected to Started. The failure tests show which calls
// drop the connection themselves and which leave it to state() to notice a closed peer.
TEST(RtsiControl, SendsExactRequestsAndReadsTheReplies) {
    // 254 bytes is the longest text shown to be accepted. The package then has 2 size bytes, the
    // command, a length byte, 254 characters, a zero length for the empty source and the type: 260
    // bytes, or 01 04 in the header.
    const std::string longMessage(254, 'm');
    struct Case {
        const char* name;
        Bytes reply;
        std::function<bool(Rtsi&)> call;
        Bytes request;
        int stateAfter;
    };
    // The size in a header is big-endian and counts the whole package, itself included. For the
    // short text message that is 3 + 1 + 14 + 1 + 4 + 1 = 24, hex 18. Text messages have no reply,
    // so their peers send nothing and the call must succeed without waiting for one.
    const std::vector<Case> cases = {
        {"version check", hex("00 04 56 01"), [](Rtsi& r) { return r.versionCheck(); }, hex("00 05 56 00 01"),
         Rtsi::Connected},
        {"start", hex("00 04 53 01"), [](Rtsi& r) { return r.start(); }, hex("00 03 53"), Rtsi::Started},
        {"text message", hex(""), [](Rtsi& r) { return r.sendTextMessage("Plugin Halvorn", "rtsi", Rtsi::InfoMessage); },
         concat({hex("00 18 4D 0E"), text("Plugin Halvorn"), hex("04"), text("rtsi"), hex("03")}), Rtsi::Connected},
        {"text message of 254 bytes", hex(""),
         [&](Rtsi& r) { return r.sendTextMessage(longMessage, "", Rtsi::WarningMessage); },
         concat({hex("01 04 4D FE"), text(longMessage), hex("00 02")}), Rtsi::Connected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.reply);
        Rtsi rtsi;
        ASSERT_TRUE(connectTo(rtsi, peer));
        EXPECT_TRUE(c.call(rtsi));
        EXPECT_EQ(rtsi.state(), c.stateAfter);
        rtsi.disconnect();
        // The comparison covers all bytes sent on the connection, so it also fails if connecting
        // or disconnecting sends something extra.
        EXPECT_EQ(peer.join(), c.request);
    }
}

TEST(RtsiControl, RefusalsAndFailuresLeaveTheStateAsSpecified) {
    // state() logs this line when it finds the peer gone. Seeing it in a case means that the call
    // itself had left the connection open.
    const std::string notEstablished = infoLine("RTSI tcp is not established will disconnect");
    struct Case {
        const char* name;
        Bytes replies;
        bool peerCloses;  // after its replies
        std::function<bool(Rtsi&)> call;
        bool result;
        int stateAfter;
        std::string log;  // of the call and of the state() that follows it
    };
    // The same bad reply has different results for the two calls. A reply of 5 bytes for a buffer
    // of 4 makes versionCheck() disconnect, while start() stays Connected. A reply cut short makes
    // versionCheck() drop the link without a log line, while start() leaves that to state(). A
    // header with size 0 disconnects in start() too.
    const std::vector<Case> cases = {
        {"refused version stays connected", hex("00 04 56 00"), false, [](Rtsi& r) { return r.versionCheck(); },
         false, Rtsi::Connected, ""},
        {"too long version reply disconnects", hex("00 05 56 01 00"), false,
         [](Rtsi& r) { return r.versionCheck(); }, false, Rtsi::Disconnected,
         errorLine("RTSI recv buff too small. Target cmd: 86, target size 5, max buff size:4, ")},
        {"version reply cut short disconnects", hex("00 04 56"), true, [](Rtsi& r) { return r.versionCheck(); },
         false, Rtsi::Disconnected, ""},
        {"refused start", hex("00 04 53 00"), false, [](Rtsi& r) { return r.start(); }, false, Rtsi::Connected, ""},
        {"too long start reply", hex("00 05 53 01 00"), false, [](Rtsi& r) { return r.start(); }, false,
         Rtsi::Connected, errorLine("RTSI recv buff too small. Target cmd: 83, target size 5, max buff size:4, ")},
        {"start reply with a wrong header", hex("00 00 53"), false, [](Rtsi& r) { return r.start(); }, false,
         Rtsi::Disconnected, errorLine("RTSI error packet head, will disconnect robot 0")},
        // Still connected after the failed exchange: only state() finds the closed peer.
        {"start reply cut short", hex("00 04 53"), true, [](Rtsi& r) { return r.start(); }, false,
         Rtsi::Disconnected, notEstablished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer sends its replies after the client's request has arrived.
        std::vector<ScriptedPeer::Step> steps = {ScriptedPeer::awaitReceived(3), ScriptedPeer::send(c.replies)};
        // The short replies announce 4 bytes but carry 3. Ending the stream is what tells the
        // client that the last byte will not come.
        if (c.peerCloses) {
            steps.push_back(ScriptedPeer::shutdownWrite());
        }
        ScriptedPeer peer(steps);
        Rtsi rtsi;
        ASSERT_TRUE(connectTo(rtsi, peer));
        // Started after the connect, so that the log holds only what the call and state() write.
        StdoutCapture capture;
        EXPECT_EQ(c.call(rtsi), c.result);
        // Must come before finish(): state() may log, and that line is part of the expected text.
        EXPECT_EQ(rtsi.state(), c.stateAfter);
        EXPECT_EQ(capture.finish(), c.log);
        rtsi.disconnect();
    }
}

TEST(RtsiControl, RequestsWithoutAConnectionAreLoggedAndRefused) {
    struct Case {
        const char* name;
        std::function<bool(Rtsi&)> call;
        std::string log;
    };
    // The output subscription is expected to log only the refusal. The line with the frequency,
    // which a connected subscription writes, must not appear, so the connection is checked before
    // it.
    const std::vector<Case> cases = {
        {"version check", [](Rtsi& r) { return r.versionCheck(); }, "RTSI don't connect. Version check fail"},
        {"start", [](Rtsi& r) { return r.start(); }, "RTSI don't connect. Start fail"},
        {"output subscription", [](Rtsi& r) { return r.outputSubscribe("actual_TCP_force", 250.0).ok(); },
         "RTSI don't connect. Subscribe output items fail."},
        {"input subscription", [](Rtsi& r) { return r.inputSubscribe("external_force_torque").ok(); },
         "RTSI don't connect. Subscribe output items fail."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rtsi neverConnected;
        StdoutCapture capture;
        EXPECT_FALSE(c.call(neverConnected));
        EXPECT_EQ(capture.finish(), errorLine(c.log));

        // The same after a disconnect.
        ScriptedPeer peer;
        // A closed connection has to behave like one that never existed, with the same log. The
        // peer must also have received nothing, although it was connected for a moment.
        Rtsi rtsi;
        ASSERT_TRUE(connectTo(rtsi, peer));
        rtsi.disconnect();
        StdoutCapture again;
        EXPECT_FALSE(c.call(rtsi));
        EXPECT_EQ(again.finish(), errorLine(c.log));
        EXPECT_TRUE(peer.join().empty());
    }
}

TEST(RtsiControl, StateFindsAClosedPeer) {
    ScriptedPeer peer({ScriptedPeer::shutdownWrite()});
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    // Wait for the peer's close to arrive: the wait for a reply ends at end of stream.
    std::uint8_t reply[4] = {};
    // Without this wait, state() could run before the peer's close has arrived and still report
    // Connected. The receive returns eof but does not change the state, so finding the closed peer
    // is left to state().
    const Rtsi::Outcome received = rtsi.receivePackage(Rtsi::Start, reply, sizeof reply);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), boost::asio::error::eof);
    StdoutCapture capture;
    EXPECT_EQ(rtsi.state(), Rtsi::Disconnected);
    // The second call must not log again: the first one has already disconnected, and the log
    // below holds the line once.
    EXPECT_EQ(rtsi.state(), Rtsi::Disconnected);
    EXPECT_EQ(capture.finish(), infoLine("RTSI tcp is not established will disconnect"));
}

TEST(RtsiControl, OversizedTextsAreRefusedUnsent) {
    // One byte more than the longest accepted text. Either text alone is enough for a refusal.
    const std::string tooLong(255, 't');
    ScriptedPeer peer;
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    StdoutCapture capture;
    EXPECT_FALSE(rtsi.sendTextMessage(tooLong, "rtsi", Rtsi::InfoMessage));
    EXPECT_FALSE(rtsi.sendTextMessage("Plugin Halvorn", tooLong, Rtsi::InfoMessage));
    // Here the message would not fit the 16-bit package size either, so a size that wrapped around
    // must not let it through.
    EXPECT_FALSE(rtsi.sendTextMessage(std::string(70000, 'x'), tooLong, Rtsi::InfoMessage));
    EXPECT_EQ(capture.finish(), "");
    rtsi.disconnect();
    // The refusal comes before any byte is written, so the peer sees an empty stream.
    EXPECT_TRUE(peer.join().empty());
}

}  // namespace
