// get_diagnostics and get_recent_values, called directly with parameter lists as the server
// would: the struct a front end gets, and values that read back exactly as they were sent.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xmlrpc-c/base.hpp>

#include "service/configure.h"

#include "core/dataContext.h"
#include "sensor/protocol.h"
#include "service/diagnosticsMethods.h"

namespace {

using Struct = std::map<std::string, xmlrpc_c::value>;

// Lets a test write its parameters in one expression; params({}) stands for a call without any.
xmlrpc_c::paramList params(std::initializer_list<xmlrpc_c::value> values) {
    xmlrpc_c::paramList list;
    for (const auto& value : values) {
        list.add(value);
    }
    return list;
}

// No registry stands in between, so a refusal arrives as a thrown xmlrpc_c::fault, which the
// EXPECT_THROW lines rely on. A result that is not a struct throws in the conversion.
Struct call(xmlrpc_c::method& method, const xmlrpc_c::paramList& list) {
    xmlrpc_c::value result;
    method.execute(list, &result);
    return xmlrpc_c::value_struct(result);
}

// Like text and number below, this checks while it reads: a missing name throws from at(), and a
// value of another type throws in the conversion.
Struct member(const Struct& s, const std::string& name) {
    return xmlrpc_c::value_struct(s.at(name));
}

std::string text(const Struct& s, const std::string& name) {
    return xmlrpc_c::value_string(s.at(name));
}

int number(const Struct& s, const std::string& name) {
    return xmlrpc_c::value_int(s.at(name));
}

TEST(GetDiagnostics, EveryFigureIsThereWithItsUnitInItsName) {
    DataContext context;
    GetDiagnostics method(&context);
    const Struct d = call(method, params({}));
    EXPECT_GE(xmlrpc_c::value_double(d.at("uptime_s")).cvalue(), 0.0);
    // The exact contents of each part. The sizes are compared as well as the names, so a figure
    // added to the answer must be added here too.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"configuration",
         {"configured", "type_code", "protocol", "controller_host", "port_path", "source", "generation", "pass_generation"}},
        {"sensor", {"state", "waiting_for_first_frame", "frames_per_s", "bytes_per_s", "frames_passed_over",
                    "frames_not_finite", "failed_reads", "newest_frame_age_ms", "newest_values"}},
        {"controller_input", {"state", "packages_sent_per_s", "packages_sent", "failed_sends"}},
        {"feedback", {"state", "packages_received_per_s", "newest_values_age_ms"}},
        {"since_start", {"engine_runs", "run_endings"}},
    };
    // The one extra member is uptime_s, which stands beside the five parts and not in one of them.
    EXPECT_EQ(d.size(), expected.size() + 1);
    for (const auto& [part, names] : expected) {
        const Struct s = member(d, part);
        EXPECT_EQ(s.size(), names.size()) << part;
        for (const std::string& name : names) {
            EXPECT_EQ(s.count(name), 1u) << part << "." << name;
        }
    }
    EXPECT_FALSE(xmlrpc_c::value_boolean(member(d, "configuration").at("configured")).cvalue());
    EXPECT_EQ(text(member(d, "configuration"), "source"), "none");
    // Generation 0 means nothing has been configured yet, while -1 marks a figure that does not
    // exist so far, as with the pass and the age of the newest frame below.
    EXPECT_EQ(number(member(d, "configuration"), "generation"), 0);
    EXPECT_EQ(number(member(d, "configuration"), "pass_generation"), -1) << "no pass has run";
    EXPECT_EQ(text(member(d, "sensor"), "state"), "idle");
    EXPECT_EQ(number(member(d, "sensor"), "newest_frame_age_ms"), -1);
    EXPECT_THROW(call(method, params({xmlrpc_c::value_int(1)})), xmlrpc_c::fault);
}

TEST(GetDiagnostics, ConfigurationAndRunEndingsAsTheFrontEndSeesThem) {
    DataContext context;
    context.setRtsiHost("192.168.1.5");
    context.setPortName("ttyUSB0");
    context.setProtocol(protocolForType(5));
    context.setIsConfigured(true);
    Diagnostics& diagnostics = context.diagnostics();
    // Three runs end, two of them for the same reason, so the endings are counted by their text:
    // two entries, with 2 and 1.
    for (const char* ending : {"Connect fail", "Connect fail", "Error from read: -1"}) {
        diagnostics.runStarted();
        diagnostics.runEnded(ending, false);
    }
    // This fourth run is left going. It counts in engine_runs at once but has no ending, so the
    // runs come to 4 and the endings to 3.
    diagnostics.runStarted();
    diagnostics.valuesDecoded({1.5, -2, 3, 4, 5, 6});

    GetDiagnostics method(&context);
    const Struct d = call(method, params({}));
    const Struct config = member(d, "configuration");
    EXPECT_EQ(number(config, "type_code"), 5);
    EXPECT_EQ(text(config, "protocol"), "KunWeiEXProtocol");
    EXPECT_EQ(text(config, "controller_host"), "192.168.1.5");
    // The context was given the bare name ttyUSB0; the answer shows it as a path under /dev.
    EXPECT_EQ(text(config, "port_path"), "/dev/ttyUSB0");
    const Struct since = member(d, "since_start");
    EXPECT_EQ(number(since, "engine_runs"), 4);
    const Struct endings = member(since, "run_endings");
    EXPECT_EQ(endings.size(), 2u);
    EXPECT_EQ(number(endings, "Connect fail"), 2);
    EXPECT_EQ(number(endings, "Error from read: -1"), 1);
    const auto values = xmlrpc_c::value_array(member(d, "sensor").at("newest_values")).vectorValueValue();
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(xmlrpc_c::value_double(values[1]).cvalue(), -2.0);

    // The method reads the context on every call, so the same object shows a protocol set after
    // its last answer.
    context.setProtocol(protocolForType(42));
    EXPECT_EQ(text(member(call(method, params({})), "configuration"), "protocol"), "CSFProtocol");

    // The order matters further down: the loop ends with this configuration set by the front end,
    // which is exactly what is applied once more below.
    for (const auto source : {ConfigurationSource::stateFile, ConfigurationSource::frontEnd}) {
        applyConfiguration(context, {1, "10.0.0.1", "ttyS0"}, source);
        EXPECT_EQ(text(member(call(method, params({})), "configuration"), "source"), sourceName(source));
    }

    // A front end tells by the generations when the configuration it set is the one run.
    const int set = number(member(call(method, params({})), "configuration"), "generation");
    EXPECT_GT(set, 0);
    // Stands for a pass still running with an earlier configuration. Until pass_generation reaches
    // generation, what was set is not yet what is run.
    diagnostics.passTook(static_cast<std::uint64_t>(set - 1));
    EXPECT_EQ(number(member(call(method, params({})), "configuration"), "pass_generation"), set - 1);
    // Equal settings must leave the generation alone, or the pass would seem to lag behind
    // although nothing had changed.
    applyConfiguration(context, {1, "10.0.0.1", "ttyS0"}, ConfigurationSource::frontEnd);
    EXPECT_EQ(number(member(call(method, params({})), "configuration"), "generation"), set) << "the same again";
    diagnostics.passTook(static_cast<std::uint64_t>(set));
    EXPECT_EQ(number(member(call(method, params({})), "configuration"), "pass_generation"), set);
}

TEST(GetRecentValues, ValuesReadBackAsExactlyTheDoublesSent) {
    DataContext context;
    // Chosen to fail under shorter or careless formatting: 0.1 + 0.2 is 0.30000000000000004 and
    // would come back as 0.3 with fewer than 17 digits, -0.0 can lose its sign, and 5e-324 is the
    // smallest double above zero.
    const std::vector<std::vector<double>> sent = {
        {0.1 + 0.2, -2.3456789012345678, 1e-300, -0.0, DBL_MAX, DBL_MIN},
        {32.339999532699586, 4.9, 1.0 / 3.0, -1e22, 5e-324, 123456789.125},
    };
    GetRecentValues method(&context);
    // A parameter of -1 asks only for the present position: no packages, and in next the number to
    // go on from, which is 0 while nothing has been sent.
    const Struct start = call(method, params({xmlrpc_c::value_int(-1)}));
    EXPECT_EQ(number(start, "next"), 0);
    EXPECT_TRUE(xmlrpc_c::value_array(start.at("packages")).vectorValueValue().empty());
    for (const auto& values : sent) {
        context.diagnostics().sendAttempted(true, values);
    }

    const Struct answer = call(method, params({xmlrpc_c::value_int(number(start, "next"))}));
    EXPECT_EQ(number(answer, "next"), 2);
    EXPECT_EQ(number(answer, "missed"), 0);
    const auto packages = xmlrpc_c::value_array(answer.at("packages")).vectorValueValue();
    ASSERT_EQ(packages.size(), sent.size());
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const Struct package = xmlrpc_c::value_struct(packages[i]);
        EXPECT_EQ(number(package, "seq"), static_cast<int>(i + 1));
        // Sent as text because microseconds since 1970, about 1.6e15, do not fit the 32 bits of an
        // XML-RPC int.
        const std::string time = text(package, "time_us");
        EXPECT_GT(std::strtoll(time.c_str(), nullptr, 10), 1600000000000000LL) << time;  // after 2020
        std::istringstream fields(text(package, "values"));
        std::string field;
        for (std::size_t k = 0; k < 6; ++k) {
            ASSERT_TRUE(std::getline(fields, field, ',')) << text(package, "values");
            const double read = std::strtod(field.c_str(), nullptr);
            EXPECT_EQ(read, sent[i][k]) << field;
            // Needed besides the comparison above, because -0.0 == 0.0 is true.
            EXPECT_EQ(std::signbit(read), std::signbit(sent[i][k])) << field;
        }
        EXPECT_FALSE(std::getline(fields, field, ','));
    }
    // The method takes exactly one integer: no parameter, a number sent as a string, and a second
    // parameter are each refused.
    EXPECT_THROW(call(method, params({})), xmlrpc_c::fault);
    EXPECT_THROW(call(method, params({xmlrpc_c::value_string("0")})), xmlrpc_c::fault);
    EXPECT_THROW(call(method, params({xmlrpc_c::value_int(0), xmlrpc_c::value_int(0)})), xmlrpc_c::fault);

    // The same packages as rows of text, in a recording's columns, at the same numbers.
    GetRecentRows rowsMethod(&context);
    // Starts from the same position as the call above and finds the same two packages, so reading
    // does not use them up.
    const Struct rows = call(rowsMethod, params({xmlrpc_c::value_int(number(start, "next"))}));
    EXPECT_EQ(number(rows, "next"), 2);
    EXPECT_EQ(number(rows, "missed"), 0);
    std::istringstream lines(text(rows, "rows"));
    std::string line;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        const Struct package = xmlrpc_c::value_struct(packages[i]);
        // One row has eight columns: the number, the time and the six values, written exactly as
        // the other method writes them.
        EXPECT_EQ(line, std::to_string(number(package, "seq")) + "," + text(package, "time_us") + "," +
                            text(package, "values"));
    }
    EXPECT_FALSE(std::getline(lines, line));
    // Checked on its own, since getline would also accept a last row without its line end. With
    // it, the rows of successive answers can simply be joined.
    EXPECT_EQ(text(rows, "rows").back(), '\n');
    EXPECT_EQ(text(call(rowsMethod, params({xmlrpc_c::value_int(-1)})), "rows"), "");
    EXPECT_THROW(call(rowsMethod, params({})), xmlrpc_c::fault);
}

}  // namespace
