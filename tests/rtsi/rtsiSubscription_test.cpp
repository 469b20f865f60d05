// Subscriptions, recipes and data packages in both directions.
#include <gtest/gtest.h>

#include <functional>

#include "rtsi/rtsiTestSupport.h"

namespace {

// Follows subscriptions from the request to decoded values. The controller's reply brings a recipe
// id and a list of type names, which are paired by position with the requested names to form a
// DataRecipe. After start(), receiveData fills a message that setValueFromMessage decodes into the
// recipe's items, and sendInputData does the reverse for inputs. The order is connect, subscribe,
// start, then data, while buildRecipe also works without a connection.
const std::string kOutputs = "actual_TCP_force,ft_raw_wrench";
// The final 01 accepts the start; start() fails when it is 00.
const Bytes kStartAccepted = hex("00 04 53 01");

// The body of a reply is one id byte and then the comma-separated type names, with no length or
// terminator: the package size tells where the text ends.
Bytes subscriptionReply(std::uint8_t command, std::uint8_t recipeId, const std::string& types) {
    return package(command, concat({Bytes{recipeId}, text(types)}));
}

// Data packages carry no types or names. The receiver can decode the payload only with the recipe
// that the id refers to.
Bytes dataPackage(std::uint8_t recipeId, const Bytes& payload) {
    return package(Rtsi::DataPackage, concat({Bytes{recipeId}, payload}));
}

// Keeps the order and the repeated names of the list, which a lookup by name would hide.
std::vector<std::string> listOf(const Rtsi::DataRecipe& recipe) {
    return {recipe.itemList().begin(), recipe.itemList().end()};
}

// The recipe a subscription or build gave, or null when it was refused.
std::shared_ptr<Rtsi::DataRecipe> recipeOf(const Rtsi::Subscription& subscription) {
    return subscription ? subscription.value() : nullptr;
}

TEST(RtsiSubscribe, OutputSubscriptionSendsExactRequestAndDecodesItsPackages) {
    const Bytes payload = bigEndianDoubles({1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6});
    // The stream holds the three packages in the order in which outputSubscribe, start and
    // receiveData consume them.
    ScriptedPeer peer(concat({subscriptionReply(Rtsi::OutputSubscribe, 1, "VECTOR6D,VECTOR6D"), kStartAccepted,
                              dataPackage(1, payload)}));
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    StdoutCapture capture;
    auto recipe = recipeOf(rtsi.outputSubscribe(kOutputs, 250.0));
    EXPECT_EQ(capture.finish(), infoLine("RTSI subscribe frequency 250.000000"));
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->id(), 1);
    EXPECT_EQ(listOf(*recipe), (std::vector<std::string>{"actual_TCP_force", "ft_raw_wrench"}));
    EXPECT_EQ((*recipe)["actual_TCP_force"].type, "VECTOR6D");
    EXPECT_EQ((*recipe)["ft_raw_wrench"].type, "VECTOR6D");
    EXPECT_EQ((*recipe)["ft_raw_wrench"].name, "ft_raw_wrench");
    EXPECT_FALSE(recipe->hasNotFound());

    ASSERT_TRUE(rtsi.start());
    auto received = std::make_unique<RtsiMsg::DataTxRx>();
    ASSERT_TRUE(rtsi.receiveData(*received));
    EXPECT_EQ(received->recipeId, 1);
    // Values are taken in list order: the first 48 payload bytes fill actual_TCP_force and the
    // next 48 fill ft_raw_wrench.
    ASSERT_TRUE(recipe->setValueFromMessage(*received));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ((*recipe)["actual_TCP_force"].get<double>(i), i + 1.0);
        EXPECT_EQ((*recipe)["ft_raw_wrench"].get<double>(i), -(i + 1.0));
    }
    rtsi.disconnect();
    const Bytes& sent = peer.join();
    // The request holds the header, the frequency as a big-endian double and the names: 3 + 8 + 30
    // = 41 bytes, hex 29. The start request adds 3 more.
    const Bytes expected = concat({hex("00 29 4F 40 6F 40 00 00 00 00 00"), text(kOutputs), hex("00 03 53")});
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(expected.size(), 41u + 3u);
}

TEST(RtsiSubscribe, InputSubscriptionSendsExactRequestAndItsRecipeIsSent) {
    // Id 3 comes from the reply and must appear again in the data package that the client sends.
    ScriptedPeer peer(concat({subscriptionReply(Rtsi::InputSubscribe, 3, "VECTOR6D"), kStartAccepted}));
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    StdoutCapture capture;
    auto recipe = recipeOf(rtsi.inputSubscribe("external_force_torque"));
    EXPECT_EQ(capture.finish(), "");
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->id(), 3);
    ASSERT_TRUE(rtsi.start());
    for (int i = 0; i < 6; ++i) {
        (*recipe)["external_force_torque"].set<double>(i, i + 1.0);
    }
    EXPECT_TRUE(rtsi.sendInputData(recipe));
    // A null recipe is refused, and the bytes compared below show that nothing was sent for it.
    EXPECT_FALSE(rtsi.sendInputData(nullptr));
    rtsi.disconnect();
    // An input request has no frequency, so its size is 3 + 21 = 24, hex 18. The data package has
    // 4 bytes up to the recipe id and 48 of values: 52, hex 34.
    EXPECT_EQ(peer.join(), concat({hex("00 18 49"), text("external_force_torque"), hex("00 03 53"), hex("00 34 55 03"),
                                   bigEndianDoubles({1, 2, 3, 4, 5, 6})}));
}

TEST(RtsiSubscribe, RecipesAreBuiltFromNamesAndTypeNames) {
    struct Case {
        const char* names;
        const char* types;
        std::vector<std::string> list;
        std::vector<std::string> itemTypes;  // in list order
    };
    // Names decide the number of items. An empty name at the start or in the middle keeps its
    // place, so that later types still line up, but a trailing comma adds no item. Names without a
    // type get an empty one, and surplus types are ignored.
    const std::vector<Case> cases = {
        {"a,b", "VECTOR6D,DOUBLE", {"a", "b"}, {"VECTOR6D", "DOUBLE"}},
        {"a,b,", "UINT8,UINT16", {"a", "b"}, {"UINT8", "UINT16"}},
        {",a", "UINT8,UINT16", {"", "a"}, {"UINT8", "UINT16"}},
        {"a,,b", "UINT8,BOOL,INT32", {"a", "", "b"}, {"UINT8", "BOOL", "INT32"}},
        {"a,b,c", "DOUBLE", {"a", "b", "c"}, {"DOUBLE", "", ""}},
        {"a", "DOUBLE,UINT8,BOOL", {"a"}, {"DOUBLE"}},
        {"a,x", "DOUBLE,NOT_FOUND", {"a", "x"}, {"DOUBLE", "NOT_FOUND"}},
        {"", "DOUBLE", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("names '") + c.names + "' types '" + c.types + "'");
        Rtsi rtsi;
        auto recipe = recipeOf(rtsi.buildRecipe(7, c.names, c.types));
        ASSERT_TRUE(recipe);
        EXPECT_EQ(recipe->id(), 7);
        EXPECT_EQ(listOf(*recipe), c.list);
        for (std::size_t i = 0; i < c.list.size(); ++i) {
            EXPECT_EQ((*recipe)[c.list[i]].type, c.itemTypes[i]);
            EXPECT_EQ((*recipe)[c.list[i]].name, c.list[i]);
        }
        EXPECT_EQ(recipe->hasNotFound(), std::string(c.types).find("NOT_FOUND") != std::string::npos);
    }

    // A repeated name is listed twice and has one item, which both values of a package pass through.
    Rtsi rtsi;
    // Both UINT8 values go into the single item "a", one after the other, so the 9 replaces the 4.
    auto twice = recipeOf(rtsi.buildRecipe(2, "a,a", "UINT8,UINT8"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(listOf(*twice), (std::vector<std::string>{"a", "a"}));
    // The message made by the lambda is a temporary that lives until the call has returned.
    EXPECT_TRUE(twice->setValueFromMessage(*[] {
        auto p = std::make_unique<RtsiMsg::DataTxRx>();
        // The size counts the 4 bytes before the payload, so 6 means two payload bytes.
        p->size = 6;
        p->payload[0] = 4;
        p->payload[1] = 9;
        return p;
    }()));
    EXPECT_EQ((*twice)["a"].value[0], 9);
}

TEST(RtsiSubscribe, RecipeId255HasNoSlot) {
    const Bytes sixDoubles = bigEndianDoubles({1, 2, 3, 4, 5, 6});
    // The first reply is well formed and only its id is unusable. The second subscription on the
    // same connection shows that the refusal leaves the stream and the link usable.
    ScriptedPeer peer(concat({subscriptionReply(Rtsi::OutputSubscribe, 255, "VECTOR6D"),
                              subscriptionReply(Rtsi::OutputSubscribe, 1, "VECTOR6D"), kStartAccepted,
                              dataPackage(255, sixDoubles), dataPackage(7, sixDoubles), dataPackage(1, sixDoubles)}));
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    StdoutCapture capture;
    EXPECT_FALSE(rtsi.outputSubscribe("actual_TCP_force", 250.0));
    EXPECT_EQ(capture.finish(),
              infoLine("RTSI subscribe frequency 250.000000") + errorLine("RTSI recipe id 255 has no slot"));
    // Catches the frequency line, which is checked above and does not matter here.
    StdoutCapture quiet;
    auto recipe = recipeOf(rtsi.outputSubscribe("actual_TCP_force", 250.0));
    quiet.finish();
    ASSERT_TRUE(recipe);
    ASSERT_TRUE(rtsi.start());
    // Packages of any id arrive whole, one after another: the receiver keeps those of its recipe.
    auto received = std::make_unique<RtsiMsg::DataTxRx>();
    // receiveData does not filter by id. The caller has to compare recipeId before decoding, and
    // after this loop the message is the one with id 1.
    for (const int id : {255, 7, 1}) {
        ASSERT_TRUE(rtsi.receiveData(*received));
        EXPECT_EQ(received->recipeId, id);
    }
    ASSERT_TRUE(recipe->setValueFromMessage(*received));
    EXPECT_EQ((*recipe)["actual_TCP_force"].get<double>(5), 6.0);

    // The limit is enforced in buildRecipe as well, without a connection.
    Rtsi direct;
    StdoutCapture again;
    EXPECT_FALSE(direct.buildRecipe(255, "a", "DOUBLE"));
    EXPECT_EQ(again.finish(), errorLine("RTSI recipe id 255 has no slot"));
    rtsi.disconnect();
}

TEST(RtsiSubscribe, NamesThatDoNotFitTheRequestBufferAreRefusedUnsent) {
    struct Case {
        const char* name;
        bool output;
        std::size_t length;
        bool sent;
    };
    // Both kinds of request share a limit of 20480 bytes. An output request needs 3 + 8 bytes
    // besides the names, which leaves 20469, and an input request needs 3, which leaves 20477.
    // With 70000 names bytes the size would wrap in 16 bits to 70003 - 65536 = 4467 and seem to
    // fit, so the length has to be checked before it is narrowed.
    const std::vector<Case> cases = {
        {"output names filling the buffer", true, 20469, true},
        {"output names one byte too long", true, 20470, false},
        {"input names filling the buffer", false, 20477, true},
        {"input names one byte too long", false, 20478, false},
        {"input names longer than a package", false, 70000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t command = c.output ? Rtsi::OutputSubscribe : Rtsi::InputSubscribe;
        ScriptedPeer peer(subscriptionReply(command, 1, "DOUBLE"));
        Rtsi rtsi;
        ASSERT_TRUE(connectTo(rtsi, peer));
        const std::string names(c.length, 'n');
        StdoutCapture capture;
        auto recipe = c.output ? rtsi.outputSubscribe(names, 1.0) : rtsi.inputSubscribe(names);
        const std::string log = capture.finish();
        EXPECT_EQ(static_cast<bool>(recipe), c.sent);
        if (!c.sent) {
            // This is the whole log, for outputs too: the length is checked before the frequency
            // line is written.
            EXPECT_EQ(log, errorLine("RTSI subscribe item names too long: " + std::to_string(c.length) + " bytes"));
        }
        rtsi.disconnect();
        const Bytes& received = peer.join();
        EXPECT_EQ(received.size(), c.sent ? 20480u : 0u);
        if (c.sent) {
            // 20480 is hex 5000, high byte first.
            EXPECT_EQ(Bytes(received.begin(), received.begin() + 3), (Bytes{0x50, 0x00, command}));
        }
    }
}

TEST(RtsiData, ReceivingNeedsAStartedConnection) {
    ScriptedPeer peer(subscriptionReply(Rtsi::OutputSubscribe, 0, "DOUBLE"));
    Rtsi rtsi;
    auto package = std::make_unique<RtsiMsg::DataTxRx>();
    StdoutCapture capture;
    // Without any connection the answer is the same as when connected but not started.
    EXPECT_FALSE(rtsi.receiveData(*package));
    EXPECT_EQ(capture.finish(), errorLine("RTSI not started, can't get data"));

    ASSERT_TRUE(connectTo(rtsi, peer));
    StdoutCapture quiet;
    auto recipe = recipeOf(rtsi.outputSubscribe("x", 1.0));
    quiet.finish();
    ASSERT_TRUE(recipe);
    // Id 0 is valid, so a caller cannot use it to mean that there is no recipe.
    EXPECT_EQ(recipe->id(), 0);
    StdoutCapture again;
    const Rtsi::Outcome received = rtsi.receiveData(*package);
    EXPECT_EQ(again.finish(), errorLine("RTSI not started, can't get data"));
    ASSERT_FALSE(received);
    // The call was only made too early. The link is intact and need not be reopened.
    EXPECT_FALSE(Rtsi::linkBroken(received.error()));
    rtsi.disconnect();
}

TEST(RtsiData, DataPackagesArriveFieldByFieldAfterOthersAreSkipped) {
    // The text message comes before the first data package and must be skipped. The last package
    // carries a single payload byte.
    ScriptedPeer peer(concat({kStartAccepted, package(Rtsi::TextMessage, hex("01 41 01 42 02")),
                              dataPackage(9, bigEndianDoubles({2.5})), dataPackage(9, hex("40"))}));
    Rtsi rtsi;
    ASSERT_TRUE(connectTo(rtsi, peer));
    ASSERT_TRUE(rtsi.start());
    auto received = std::make_unique<RtsiMsg::DataTxRx>();
    ASSERT_TRUE(rtsi.receiveData(*received));
    // The size in host order, then command, id and the values as they came.
    EXPECT_EQ(received->size, 12);
    EXPECT_EQ(received->command, Rtsi::DataPackage);
    EXPECT_EQ(received->recipeId, 9);
    EXPECT_EQ(bytesOf(received->payload, 8), bigEndianDoubles({2.5}));
    // This recipe has id 1 and the message id 9, yet the values are decoded: setValueFromMessage
    // does not compare ids.
    auto recipe = recipeOf(rtsi.buildRecipe(1, "d", "DOUBLE"));
    ASSERT_TRUE(recipe->setValueFromMessage(*received));
    EXPECT_EQ((*recipe)["d"].get<double>(0), 2.5);
    // The same message object is filled again. Its size of 5 has to decide how much is valid,
    // whatever the previous package left in the payload.
    ASSERT_TRUE(rtsi.receiveData(*received));
    EXPECT_EQ(received->size, 5);
    StdoutCapture capture;
    EXPECT_FALSE(recipe->setValueFromMessage(*received));  // one byte where eight are needed
    EXPECT_EQ(capture.finish(), errorLine("Message buff is too small to save"));
    EXPECT_FALSE(rtsi.sendInputData(nullptr));
    rtsi.disconnect();
    EXPECT_EQ(peer.join(), hex("00 03 53"));
}

}  // namespace
