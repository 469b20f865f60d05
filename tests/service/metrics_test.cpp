// GET /metrics: the diagnostics in the Prometheus text exposition format.
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/dataContext.h"
#include "sensor/protocol.h"
#include "service/metrics.h"

namespace {

// Every line is a comment (HELP or TYPE) or a sample "name{labels} value"; every sample's family
// was typed first, counters end in _total, and every value is a number, NaN or an infinity.
void expectWellFormed(const std::string& text) {
    std::set<std::string> typed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("# HELP ")) {
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            // Drops the seven characters of the prefix, which leaves the name and the type as two
            // words.
            std::istringstream words(line.substr(7));
            std::string name;
            std::string type;
            words >> name >> type;
            EXPECT_TRUE(type == "gauge" || type == "counter") << line;
            // The comparison works both ways: a counter without the suffix fails, and so does a
            // gauge that has it.
            EXPECT_EQ(type == "counter", name.ends_with("_total")) << line;
            EXPECT_TRUE(typed.insert(name).second) << "typed twice: " << line;
            continue;
        }
        // A sample's name ends at its labels or, without labels, at the space before the value.
        // ASSERT leaves only this helper, so the calling test still runs its own checks
        // afterwards.
        const std::size_t nameEnd = line.find_first_of("{ ");
        ASSERT_NE(nameEnd, std::string::npos) << line;
        EXPECT_EQ(typed.count(line.substr(0, nameEnd)), 1u) << "not typed: " << line;
        // Searched from the right because a label value may hold spaces itself, as in
        // status="Connect fail".
        const std::string value = line.substr(line.rfind(' ') + 1);
        char* end = nullptr;
        std::strtod(value.c_str(), &end);
        EXPECT_TRUE(*end == '\0' || value == "NaN" || value == "+Inf" || value == "-Inf") << line;
        if (line[nameEnd] == '{') {
            EXPECT_EQ(line[line.rfind(' ') - 1], '}') << line;
        }
    }
}

}  // namespace

TEST(Metrics, StatesCountersAndValuesOfARunningDaemon) {
    DataContext context;
    // Before any configuration the info sample must be absent altogether, not present with empty
    // labels.
    EXPECT_EQ(metricsText(metricsInput(context)).find("halvornd_configuration_info"), std::string::npos);

    context.setRtsiHost("10.0.0.2\"\\\n");
    context.setPortName("ttyUSB0");
    context.setProtocol(protocolForType(4));
    context.setIsConfigured(true);
    // Two lists of six, TCP force first and raw wrench second: Fx 1.5 below is the first number of
    // the one, Tz 12345.678901 the last of the other.
    context.setFeedback({1.5, -2, 0, 0.25, 10, -0.125}, {100, 200.5, -300.25, 0.001, -0.002, 12345.678901});
    Diagnostics& diagnostics = context.diagnostics();
    // The order of events makes the expected numbers: two starts give two runs, the first of which
    // ended with "Connect fail". Of two sends one failed, and as it came last the controller input
    // reads lost while the sensor still streams.
    diagnostics.runStarted();
    diagnostics.runEnded("Connect fail", true);
    diagnostics.runStarted();
    diagnostics.controllerLinkUp();
    diagnostics.sensorOpened();
    diagnostics.framesFound();
    diagnostics.valuesDecoded({1, 2, 3, 4, 5, 6});
    diagnostics.sendAttempted(true, {1, 2, 3, 4, 5, 6});
    diagnostics.sendAttempted(false, {1, 2, 3, 4, 5, 6});

    const std::string text = metricsText(metricsInput(context));
    expectWellFormed(text);
    for (const char* line : {
             "halvornd_configured 1",
             R"(halvornd_configuration_info{type_code="4",protocol="LinkTouchLTProtocol",controller_host="10.0.0.2\"\\\n",port_path="/dev/ttyUSB0"} 1)",
             R"(halvornd_sensor_state{state="streaming"} 1)",
             R"(halvornd_sensor_state{state="idle"} 0)",
             R"(halvornd_controller_input_state{state="lost"} 1)",  // a send failed
             "halvornd_controller_packages_sent_total 1",
             "halvornd_controller_failed_sends_total 1",
             R"(halvornd_sensor_force_newtons{axis="Fz"} 3)",
             R"(halvornd_sensor_torque_newton_meters{axis="Tz"} 6)",
             R"(halvornd_feedback_actual_tcp_force_newtons{axis="Fx"} 1.5)",
             R"(halvornd_feedback_ft_raw_wrench_torque_newton_meters{axis="Tz"} 12345.678901)",
             R"(halvornd_feedback_state{state="idle"} 1)",
             "halvornd_feedback_newest_values_age_seconds NaN",
             "halvornd_engine_runs_total 2",
             R"(halvornd_run_endings_total{status="Connect fail"} 1)",
         }) {
        // The newlines on both sides make this a match of a whole line, so a sample with a longer
        // value, say 10 for 1, does not pass.
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << text;
    }
}
