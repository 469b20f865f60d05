// GET /metrics: the diagnostics in the Prometheus text exposition format.
#include <cmath>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/dataContext.h"
#include "sensor/protocol.h"
#include "service/metrics.h"

namespace {

// Every line is a comment (HELP or TYPE) or a sample; every sample's family was typed first.
void expectWellFormed(const std::string& text) {
    // Inside a label value a quote or backslash passes only as part of a backslash pair. A raw
    // newline fails too, because getline splits the sample in two.
    const std::regex sample(R"(([a-z_]+)(\{([a-z_]+="([^"\\]|\\.)*",?)+\})? (-?[0-9.e+-]+|NaN|[+-]Inf))");
    const std::regex type(R"(# TYPE ([a-z_]+) (gauge|counter))");
    std::set<std::string> typed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, type)) {
            EXPECT_TRUE(typed.insert(match[1]).second) << "typed twice: " << line;
            // Checked both ways: a counter must end in _total, and a gauge must not.
            EXPECT_EQ(match[2] == "counter", std::string(match[1]).ends_with("_total")) << line;
        } else if (std::regex_match(line, match, sample)) {
            // typed fills up as lines are read, so a sample placed before its TYPE line fails
            // here.
            EXPECT_EQ(typed.count(match[1]), 1u) << "not typed: " << line;
        } else {
            // Catches the rest, so a blank line, a malformed sample or a type other than gauge or
            // counter fails.
            EXPECT_TRUE(line.starts_with("# HELP ")) << line;
        }
    }
}

}  // namespace

TEST(Metrics, StatesCountersAndValuesOfARunningDaemon) {
    DataContext context;
    // Before any configuration the name must be missing altogether, from HELP and TYPE lines as
    // well.
    EXPECT_EQ(metricsText(metricsInput(context)).find("halvornd_configuration_info"), std::string::npos);

    // Holds the three characters that label values must escape: quote, backslash and newline.
    context.setRtsiHost("10.0.0.2\"\\\n");
    context.setPortName("ttyUSB0");
    context.setProtocol(protocolForType(4));
    context.setIsConfigured(true);
    // The first six values are expected as actual_tcp and the last six as ft_raw_wrench, all
    // different so that a mix-up shows. 12345.678901 would come out as 12345.7 at a stream's
    // default precision. Setting values alone leaves the feedback state idle and its age NaN.
    context.setFeedback({1.5, -2, 0, 0.25, 10, -0.125}, {100, 200.5, -300.25, 0.001, -0.002, 12345.678901});
    Diagnostics& diagnostics = context.diagnostics();
    diagnostics.runStarted();
    diagnostics.runEnded("Connect fail");
    // Two starts and one ending separate the two counters: runs_total is 2, while "Connect fail"
    // counts 1.
    diagnostics.runStarted();
    diagnostics.controllerLinkUp();
    diagnostics.sensorOpened();
    diagnostics.frameTaken();
    // Each value is its axis's position, so Fz must read 3 and Tz 6.
    diagnostics.valuesDecoded({1, 2, 3, 4, 5, 6});
    diagnostics.sendAttempted(true, {1, 2, 3, 4, 5, 6});
    // The failure comes last, which is why the controller input is expected to be lost although
    // one package was sent.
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
        // The newlines on both sides force a whole-line match, so an expected "_total 1" is not
        // satisfied by "_total 12".
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << text;
    }
}
