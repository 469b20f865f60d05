// The four service methods, called directly with parameter lists as the server would.
#include <climits>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xmlrpc-c/base.hpp>

#include "core/dataContext.h"
#include "log/console.h"
#include "log/logCapture.h"
#include "sensor/protocol.h"
#include "service/xmlRpcServerMethods.h"

namespace {

// Captures what the process writes to standard output for its lifetime.
class CoutCapture {
public:
    // Each test takes the text once, after its last call under test, so the comparison covers
    // everything printed until then.
    std::string text() { return capture_.finish(); }

private:
    StdoutCapture capture_;
};

// Adds the values in the order written, which is the order a method reads them in.
xmlrpc_c::paramList params(std::initializer_list<xmlrpc_c::value> values) {
    xmlrpc_c::paramList list;
    for (const auto& value : values) {
        list.add(value);
    }
    return list;
}

xmlrpc_c::value_string str(const std::string& text) {
    return xmlrpc_c::value_string(text);
}

xmlrpc_c::value_int num(int value) {
    return xmlrpc_c::value_int(value);
}

// Calls the method the way the server does, with a slot for the result. Reading the slot as a
// string throws if the method left another type there, and a fault thrown by the method passes
// through to the test.
std::string stringResult(xmlrpc_c::method& method, const xmlrpc_c::paramList& list) {
    xmlrpc_c::value result;
    method.execute(list, &result);
    return xmlrpc_c::value_string(result);
}

}  // namespace

TEST(ValueText, FormatsLikeToStringJoinedByCommas) {
    struct Case {
        std::vector<double> values;
        std::string text;
    };
    // Six decimals whatever the size: 1e7 gets no exponent and 1e-7 rounds to 0.000000. An empty
    // list gives an empty text, which is how the getters answer before any values exist.
    const Case cases[] = {
        {{1.5, -2, 0, 0.25, 10, -0.125}, "1.500000,-2.000000,0.000000,0.250000,10.000000,-0.125000"},
        {{}, ""},
        {{12.5}, "12.500000"},
        {{-0.25, 1e7, 1e-7}, "-0.250000,10000000.000000,0.000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valueText(c.values), c.text);
    }
}

TEST(Methods, Signatures) {
    DataContext context;
    GetMessage getMessage(&context);
    SetConfig setConfig(&context);
    GetActualTCPForce getForce(&context);
    GetFTRawWrench getWrench(&context);
    // The result type stands before the colon and the parameters after it: s is a string, i an
    // integer. So set_config takes one integer and two strings and returns an integer.
    EXPECT_EQ(getMessage.signature(), "s:");
    EXPECT_EQ(setConfig.signature(), "i:iss");
    EXPECT_EQ(getForce.signature(), "s:");
    EXPECT_EQ(getWrench.signature(), "s:");
}

TEST(SetConfig, StoresConfigurationPrintsItsLineAndAnswersOne) {
    struct Case {
        int typeCode;
        int expectedType;
        int expectedFrameSize;
    };
    // Type code, then the type and frame size of the protocol stored for it. The codes 42, -3 and
    // INT_MIN belong to no protocol and yield type -1 with size 0, a protocol object all the same
    // and not a null pointer.
    const Case cases[] = {{5, 5, 12}, {0, 0, 28}, {8, 8, 16}, {42, -1, 0}, {-3, -1, 0}, {INT_MIN, -1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeCode);
        // A new context per row, so nothing is left over from the row before.
        DataContext context;
        SetConfig method(&context);
        xmlrpc_c::value result;
        CoutCapture out;
        method.execute(params({num(c.typeCode), str("192.168.1.7"), str("ttyUSB0")}), &result);

        // The answer is 1 for unknown codes too, so a caller cannot tell from it whether the
        // sensor type exists.
        EXPECT_EQ(xmlrpc_c::value_int(result).cvalue(), 1);
        EXPECT_EQ(context.getRtsiHost(), "192.168.1.7");
        // ASSERT, because the lines below dereference the pointer.
        ASSERT_NE(context.getProtocol(), nullptr);
        EXPECT_EQ(context.getProtocol(), protocolForType(c.typeCode));
        EXPECT_EQ(context.getProtocol()->getType(), c.expectedType);
        EXPECT_EQ(context.getProtocol()->getBuffSize(), c.expectedFrameSize);
        // The name arrives without a directory and is stored with /dev/ in front, while the
        // printed line keeps it as sent.
        EXPECT_EQ(context.getPortName(), "/dev/ttyUSB0");
        EXPECT_TRUE(context.isConfigured());
        EXPECT_EQ(context.getMessage(), "");
        // Shows the code as received: for 42 it says 42, though the stored protocol has type -1.
        EXPECT_EQ(out.text(), "xmlRpc call config : RTSIHost: 192.168.1.7type: " + std::to_string(c.typeCode) +
                                  " portName: ttyUSB0\n");
    }
}

TEST(SetConfig, LaterCallReplacesTheConfiguration) {
    DataContext context;
    SetConfig method(&context);
    CoutCapture out;
    xmlrpc_c::value first;
    method.execute(params({num(3), str("ctrl-a"), str("ttyS1")}), &first);
    xmlrpc_c::value second;
    // Empty strings are taken as values and overwrite the earlier ones; they do not mean "leave
    // unchanged". The port name then consists of the prefix alone.
    method.execute(params({num(7), str(""), str("")}), &second);
    EXPECT_EQ(context.getRtsiHost(), "");
    EXPECT_EQ(context.getProtocol()->getType(), 7);
    EXPECT_EQ(context.getPortName(), "/dev/");
    EXPECT_TRUE(context.isConfigured());
}

TEST(SetConfig, WrongParametersAreFaultsAndChangeNothing) {
    // Types are not converted: "5" and 5.0 are no integer. In the row where only the port is
    // wrong, code and host are fine, which shows that nothing is stored until all parameters have
    // been read.
    const xmlrpc_c::paramList cases[] = {
        params({str("5"), str("127.0.0.1"), str("ttyUSB0")}),                  // code as text
        params({xmlrpc_c::value_double(5.0), str("127.0.0.1"), str("ttyUSB0")}),  // code as double
        params({num(5), num(1), str("ttyUSB0")}),                              // host not text
        params({num(5), str("127.0.0.1"), num(0)}),                            // port not text
        params({num(5), str("127.0.0.1")}),                                    // too few
        params({}),                                                            // none
        params({num(5), str("127.0.0.1"), str("ttyUSB0"), str("extra")}),      // too many
    };
    // Each case starts from a fresh context, so the empty fields checked below are those of a
    // context never configured.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        DataContext context;
        SetConfig method(&context);
        xmlrpc_c::value result;
        CoutCapture out;
        EXPECT_THROW(method.execute(cases[i], &result), xmlrpc_c::fault);
        EXPECT_EQ(context.getRtsiHost(), "");
        EXPECT_EQ(context.getProtocol(), nullptr);
        EXPECT_EQ(context.getPortName(), "");
        EXPECT_FALSE(context.isConfigured());
        // The configuration line is printed for accepted calls only.
        EXPECT_EQ(out.text(), "");
    }
}

TEST(GetMessage, ReturnsTheStatusMessageAndTakesNoParameter) {
    DataContext context;
    GetMessage method(&context);
    CoutCapture out;
    // Read again after the message changes below: the method looks at the context on every call
    // and keeps no copy.
    EXPECT_EQ(stringResult(method, params({})), "");
    context.setMessage("No matching serial port found : /dev/ttyUSB0");
    EXPECT_EQ(stringResult(method, params({})), "No matching serial port found : /dev/ttyUSB0");
    EXPECT_THROW(stringResult(method, params({num(1)})), xmlrpc_c::fault);
    // Unlike the force getters, this method prints nothing, whether it succeeds or faults.
    EXPECT_EQ(out.text(), "");
}

TEST(GetActualTCPForce, ReturnsAndPrintsTheValueText) {
    DataContext context;
    GetActualTCPForce method(&context);
    CoutCapture out;
    console::useDefaultNotation();  // whatever a get_ft_raw_wrench before it in this process left
    // No values yet is no fault: the answer is an empty string, and the line is still printed,
    // with nothing after its label.
    EXPECT_EQ(stringResult(method, params({})), "");
    context.setActualTcpForce({1.5, -2, 0, 0.25, 10, -0.125});
    EXPECT_EQ(stringResult(method, params({})), "1.500000,-2.000000,0.000000,0.250000,10.000000,-0.125000");
    EXPECT_THROW(stringResult(method, params({str("x")})), xmlrpc_c::fault);
    // Three calls but two lines, because the one with a parameter faults before it prints.
    EXPECT_EQ(out.text(),
              "xmlRpc call config TCP Force:  \n"
              "xmlRpc call config TCP Force:  1.500000,-2.000000,0.000000,0.250000,10.000000,-0.125000\n");
    EXPECT_EQ(console::formatDouble(0.5), "0.5");  // only get_ft_raw_wrench switches notation
}

TEST(GetFTRawWrench, ReturnsValueTextPrintsEachValueAndSwitchesToFixedNotation) {
    DataContext context;
    GetFTRawWrench method(&context);
    CoutCapture out;
    // The notation belongs to the whole process, so the test sets its starting point itself and
    // does not rely on which tests ran before.
    console::useDefaultNotation();

    EXPECT_EQ(stringResult(method, params({})), "");
    // The first call had no values to print, and the switch comes only with them, so doubles still
    // appear in the default form.
    EXPECT_EQ(console::formatDouble(0.5), "0.5") << "no values printed yet";
    context.setFtRawWrench({1.5, -2, 0, 0.25, 10, -0.125});
    EXPECT_EQ(stringResult(method, params({})), "1.500000,-2.000000,0.000000,0.250000,10.000000,-0.125000");
    EXPECT_THROW(stringResult(method, params({num(0)})), xmlrpc_c::fault);

    // Each value gets its own line before the joined text. The first call, without values, adds
    // just the label line, and the faulted one adds nothing.
    EXPECT_EQ(out.text(),
              "xmlRpc call config TCP Force:  \n"
              "Force:  1.500000\nForce:  -2.000000\nForce:  0.000000\n"
              "Force:  0.250000\nForce:  10.000000\nForce:  -0.125000\n"
              "xmlRpc call config TCP Force:  1.500000,-2.000000,0.000000,0.250000,10.000000,-0.125000\n");
    // The side effect later output of the daemon sees: doubles in fixed notation.
    EXPECT_EQ(console::formatDouble(0.5), "0.500000");
    // Puts the notation back, so that tests running later in this process do not see fixed
    // decimals.
    console::useDefaultNotation();
}
