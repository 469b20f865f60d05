// What one answer may hold: packages per request, what its calls may cost in time and bytes,
// and the length of a fault's text.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/xml.hpp>

#include "core/dataContext.h"
#include "service/answerLimits.h"
#include "service/catalogueMethods.h"
#include "service/requestGuard.h"
#include "service/xmlRpcServer.h"

namespace {

// Both arguments go in unescaped, so the name must hold no markup and params must already be whole
// param elements, or be empty.
std::string callXml(const std::string& method, const std::string& params) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params +
           "</params></methodCall>";
}

// Every entry carries an empty params array, so this suits only methods that are called without
// parameters.
std::string multicallOf(const std::string& method, int count) {
    std::string calls;
    for (int i = 0; i < count; ++i) {
        calls += "<value><struct><member><name>methodName</name><value>" + method +
                 "</value></member><member><name>params</name><value><array><data/></array></value></member>"
                 "</struct></value>";
    }
    return "<?xml version=\"1.0\"?><methodCall><methodName>system.multicall</methodName><params><param><value>"
           "<array><data>" + calls + "</data></array></value></param></params></methodCall>";
}

// Gives one entry of a multicall's array, not a request; the caller joins the entries and wraps
// them.
std::string recentCall(int since) {
    return "<value><struct><member><name>methodName</name><value>get_recent_values</value></member>"
           "<member><name>params</name><value><array><data><value><int>" +
           std::to_string(since) + "</int></value></data></array></value></member></struct></value>";
}

// A fault parses just as well as a result, so a caller that expects either looks at succeeded()
// before it asks for one of them.
xmlrpc_c::rpcOutcome outcome(const std::string& response) {
    xmlrpc_c::rpcOutcome parsed;
    xmlrpc_c::xml::parseResponse(response, &parsed);
    return parsed;
}

// Each test starts with 3000 packages sent, more than the 1024 one request may take, so that
// get_recent_values meets its bound and not the end of the data.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        server_.registerMethods();
        for (int i = 0; i < 3000; ++i) {
            context_.diagnostics().sendAttempted(true, {1, 2, 3, 4, 5, static_cast<double>(i)});
        }
    }
    // This takes the path through answerCall, while libraryAnswer hands the XML straight to the
    // registry. Tests use the latter to set up a CallAllowance of their own or to shorten the
    // fault text themselves.
    std::string answer(const std::string& xml) { return answerCall(server_.registry(), xml); }
    std::string libraryAnswer(const std::string& xml) {
        std::string response;
        server_.registry().processCall(xml, &response);
        return response;
    }
    // Must stay declared before server_, which is given its address: members are built in this
    // order and destroyed in the reverse one.
    DataContext context_;
    XmlRpcServer server_{0, &context_};
};

}  // namespace

TEST_F(Registry, OneRequestAnswersAtMostItsAllowanceOfPackages) {
    // One call: 1024 packages, and where the rest begins.
    const std::string one = answer(callXml("get_recent_values", "<param><value><int>0</int></value></param>"));
    const xmlrpc_c::value_struct first(outcome(one).getResult());
    auto members = first.cvalue();
    EXPECT_EQ(xmlrpc_c::value_array(members.at("packages")).vectorValueValue().size(), PackageAllowance::kPerRequest);
    // Packages are numbered from 1 and the parameter names the last one already seen. Starting
    // from 0 gives 1 to 1024, and passing 1024 back goes on with 1025.
    EXPECT_EQ(xmlrpc_c::value_int(members.at("next")).cvalue(), 1024);

    // Many calls in one multicall share the allowance; the later ones are refused.
    std::string calls;
    // Each entry asks from 0 again, so without a shared allowance the answer would repeat the same
    // 1024 packages fifty times.
    for (int i = 0; i < 50; ++i) {
        calls += recentCall(0);
    }
    const std::string many = answer(callXml(
        "system.multicall", "<param><value><array><data>" + calls + "</data></array></value></param>"));
    const auto results = xmlrpc_c::value_array(outcome(many).getResult()).vectorValueValue();
    ASSERT_EQ(results.size(), 50u);
    // A multicall wraps a successful result in an array of one element and reports a failed call
    // as a struct, so the type alone tells the two apart.
    EXPECT_EQ(results[0].type(), xmlrpc_c::value::TYPE_ARRAY);
    for (std::size_t i = 1; i < results.size(); ++i) {
        const auto fault = xmlrpc_c::value_struct(results[i]).cvalue();
        EXPECT_EQ(xmlrpc_c::value_int(fault.at("faultCode")).cvalue(), -509);
    }
    // Leaves 400 bytes for each entry's fault, 20000 in all, on top of the one full answer.
    EXPECT_LT(many.size(), one.size() + 50 * 400);

    // A new request has its own allowance; outside any request one call's bound holds.
    EXPECT_EQ(outcome(answer(callXml("get_recent_values", "<param><value><int>1024</int></value></param>"))).succeeded(),
              true);
    EXPECT_EQ(PackageAllowance::available(), PackageAllowance::kPerRequest);
}

TEST_F(Registry, LongNamesAreCutInFaults) {
    // The library repeats the method's name in its fault, so uncut this answer would be longer
    // than 65000 bytes.
    const std::string name(65000, 'n');
    const std::string response = answer(callXml(name, ""));
    EXPECT_LT(response.size(), 1000u);
    const xmlrpc_c::rpcOutcome refused = outcome(response);
    ASSERT_FALSE(refused.succeeded());
    EXPECT_EQ(refused.getFault().getCode(), xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
    EXPECT_TRUE(refused.getFault().getDescription().ends_with("... (cut)"));

    // Short faults and answers stay as the library wrote them.
    const std::string unknown = answer(callXml("no_such_method", ""));
    EXPECT_EQ(withShortFaultText(unknown), unknown);
    EXPECT_NE(unknown.find("no_such_method"), std::string::npos);
    // Cut where asked, but never inside a character.
    const std::string wide = withShortFaultText(libraryAnswer(callXml(std::string(400, 'x'), "")), 299);
    EXPECT_EQ(outcome(wide).getFault().getDescription(), "Method '" + std::string(291, 'x') + "... (cut)");
    std::string accented;
    for (int i = 0; i < 200; ++i) {
        accented += "\xc3\xa9";
    }
    // Each accented letter takes two bytes. After the 8 bytes of "Method '", 46 letters end
    // exactly at 100; a cut at 101 would split the 47th, so it moves back to 100. The mark adds 9
    // bytes in both cases.
    for (const std::size_t at : {100, 101}) {
        const xmlrpc_c::rpcOutcome cut = outcome(withShortFaultText(libraryAnswer(callXml(accented, "")), at));
        EXPECT_TRUE(isUtf8(cut.getFault().getDescription())) << at;
        EXPECT_EQ(cut.getFault().getDescription().size(), 100u + 9u) << at;
    }
}

TEST_F(Registry, AMulticallStopsWhereItsAnswerIsFull) {
    // About 4.5 KB a call: hundreds would make an answer of megabytes. (Time enough for all of
    // them, however busy the machine: what is tried here is the answer's size.)
    std::string full;
    {
        // The allowance counts for as long as this object lives, although nothing below names it.
        // The block ends it before answer() is called further down.
        const CallAllowance calls(std::chrono::hours(1));
        full = libraryAnswer(multicallOf("get_sensor_types", 360));
    }
    const auto results = xmlrpc_c::value_array(outcome(full).getResult()).vectorValueValue();
    ASSERT_EQ(results.size(), 360u);
    std::size_t answered = 0;
    for (const xmlrpc_c::value& result : results) {
        if (result.type() == xmlrpc_c::value::TYPE_ARRAY) {
            ++answered;
            continue;
        }
        const auto fault = xmlrpc_c::value_struct(result).cvalue();
        EXPECT_EQ(xmlrpc_c::value_int(fault.at("faultCode")).cvalue(), -509);
        EXPECT_EQ(xmlrpc_c::value_string(fault.at("faultString")).cvalue(),
                  "This request's answer is full: make the further calls in another request");
    }
    EXPECT_GT(answered, 20u);
    EXPECT_LT(answered, 100u);
    // A refused call still costs its fault struct, so 400 bytes are allowed for each of the 360
    // entries, 144000 in all.
    EXPECT_LT(full.size(), CallAllowance::kAnswerBytes + 360 * 400);
    EXPECT_TRUE(outcome(answer(callXml("get_sensor_types", ""))).succeeded()) << "the next request has its own";

    // Small answers are not cut short.
    const CallAllowance calls(std::chrono::hours(1));
    // As many calls as above, each with a small answer, all succeed: it is the bytes that end the
    // other multicall, not the number of calls.
    const auto small = xmlrpc_c::value_array(outcome(libraryAnswer(multicallOf("get_message", 360))).getResult());
    for (const xmlrpc_c::value& result : small.vectorValueValue()) {
        EXPECT_EQ(result.type(), xmlrpc_c::value::TYPE_ARRAY);
    }
}

TEST(CallAllowance, RefusesOnceTimeOrAnswerIsUsedUp) {
    CallAllowance::check();  // outside a request: never
    {
        // A time of zero is used up at once, so even the first check refuses.
        const CallAllowance noTime(std::chrono::milliseconds(0));
        EXPECT_THROW(CallAllowance::check(), xmlrpc_c::fault);
    }
    {
        const CallAllowance bytes(std::chrono::hours(1), 100);
        CallAllowance::check();
        // Reporting an answer only adds to the count; the refusal comes with the next check. Of
        // 100 bytes, 60 leave room for another call, while 120 do not.
        CallAllowance::answered(60);
        CallAllowance::check();
        CallAllowance::answered(60);
        try {
            CallAllowance::check();
            ADD_FAILURE() << "no fault";
        } catch (const xmlrpc_c::fault& fault) {
            EXPECT_EQ(fault.getCode(), xmlrpc_c::fault::CODE_LIMIT_EXCEEDED);
        }
    }
    CallAllowance::check();
    // With no allowance alive there is nothing to count against, so even a gigabyte leaves the
    // next check passing.
    CallAllowance::answered(1 << 30);
    CallAllowance::check();
}

TEST(CallAllowance, AnAnswersBytesAreNeverTakenForFarFewer) {
    GetSensorTypes types;
    xmlrpc_c::value listed;
    types.execute(xmlrpc_c::paramList(), &listed);
    // The string is the case where length in memory misleads: each '<' is written as &lt;, so 1000
    // characters become 4000 bytes of XML.
    const std::vector<xmlrpc_c::value> values = {
        listed,
        xmlrpc_c::value_string(std::string(1000, '<')),
        xmlrpc_c::value_int(7),
        xmlrpc_c::value_array({xmlrpc_c::value_double(1.5), xmlrpc_c::value_boolean(true)}),
    };
    for (const xmlrpc_c::value& value : values) {
        std::string response;
        xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(value), &response);
        const std::size_t actual = response.size() - 120;  // less the response's own markup
        // In whole numbers, the estimate must reach at least 0.8 of the real size. Upwards it may
        // be three times as large, and the extra 200 leave room for tiny values such as the single
        // integer.
        EXPECT_GE(answerBytesOf(value) * 10, actual * 8) << response.substr(0, 200);
        EXPECT_LE(answerBytesOf(value), actual * 3 + 200) << response.substr(0, 200);
    }
}
