/*
 * Takes one reading of the daemon's state and renders it in the Prometheus text format. The work
 * has two steps: metricsInput gathers what is needed from the DataContext, and metricsText builds
 * the page from that gathered input alone, so rendering never goes back to the live context. The
 * page grows in a single string inside Exposition, strictly by appending, so the order of calls is
 * the order of the output: a family's HELP and TYPE lines have to be written before its samples.
 * Values pass through one number formatter, and label text that is not a literal through one
 * escaping function.
 */
#include "service/metrics.h"

#include <charconv>
#include <cmath>
#include <initializer_list>

#include "core/dataContext.h"
#include "core/version.h"
#include "sensor/protocol.h"

namespace {

// The order matters: wrench() pairs these by index with the six values, 0 to 2 as forces and 3 to
// 5 as torques.
constexpr const char* kAxes[] = {"Fx", "Fy", "Fz", "Tx", "Ty", "Tz"};

// NaN and the infinities are spelled out by hand because to_chars would write "nan" and "inf". For
// the rest, to_chars gives the shortest text that reads back as the same double, whatever the
// locale: 0.25 becomes "0.25", 100000 becomes "1e+05". That text takes at most 24 characters, so
// the buffer of 32 holds it.
std::string number(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

// Escapes the three characters that would end or break a quoted label value: a"b becomes a\"b, and
// a line feed becomes a backslash and an n. One pass over the input, so the backslashes it adds
// are not escaped again. Apply it once to the bare value, not to a finished label list, whose own
// quotes it would escape too.
std::string labelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

class Exposition {
public:
    void family(const char* name, const char* type, const char* help) {
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // The labels come ready made, without the braces but with their values already quoted and
    // escaped; nothing is escaped here. An empty string leaves the braces out.
    void sample(const std::string& name, double value, const std::string& labels = {}) {
        text_ += name;
        if (!labels.empty()) {
            text_ += "{" + labels + "}";
        }
        // Appended piece by piece: GCC 12 at -O3 takes `" " + std::string` for an overlapping
        // copy (-Wrestrict), which breaks the Release build of the benchmarks.
        text_ += ' ';
        text_ += number(value);
        text_ += '\n';
    }
    // One sample per known state, the current one 1; a state not in the list still shows.
    void states(const char* name, const char* help, std::initializer_list<const char*> known, const std::string& now) {
        family(name, "gauge", help);
        bool listed = false;
        for (const char* state : known) {
            listed = listed || now == state;
            sample(name, now == state ? 1 : 0, "state=\"" + std::string(state) + "\"");
        }
        // With a state outside the list, the known ones have all been written as 0 and this adds
        // the one sample that is 1. The current state is escaped here because, unlike the listed
        // literals, it may hold any text.
        if (!listed) {
            sample(name, 1, "state=\"" + labelValue(now) + "\"");
        }
    }
    // Forces in newtons and torques in newton metres, one sample per axis.
    void wrench(const std::string& prefix, const std::vector<double>& values, const char* what) {
        // Without exactly six values neither family is written, so the metrics are absent instead
        // of showing made-up zeros. The check also keeps the indexing below within bounds.
        if (values.size() != 6) {
            return;
        }
        const std::string force = prefix + "_force_newtons";
        const std::string torque = prefix + "_torque_newton_meters";
        family(force.c_str(), "gauge", (std::string("Fx, Fy, Fz of ") + what + ".").c_str());
        for (int i = 0; i < 3; ++i) {
            sample(force, values[i], std::string("axis=\"") + kAxes[i] + "\"");
        }
        family(torque.c_str(), "gauge", (std::string("Tx, Ty, Tz of ") + what + ".").c_str());
        for (int i = 3; i < 6; ++i) {
            sample(torque, values[i], std::string("axis=\"") + kAxes[i] + "\"");
        }
    }
    std::string text() const { return text_; }

private:
    std::string text_;
};

// A negative age becomes NaN, so the sample stays on the page without claiming a time. The cast
// comes before the division to keep the fraction: 250 ms gives 0.25.
double ageSeconds(std::int64_t ageMs) {
    return ageMs < 0 ? NAN : static_cast<double>(ageMs) / 1000.0;
}

}  // namespace

// The values are fetched by separate calls, one after another, so they need not all belong to the
// same instant.
MetricsInput metricsInput(DataContext& context) {
    MetricsInput input;
    input.diagnostics = context.diagnostics().snapshot();
    input.configured = context.isConfigured();
    const Protocol* protocol = context.getProtocol();
    // Without a protocol the type code is -1 and the name is empty, so the pointer is not followed
    // when null.
    input.typeCode = protocol != nullptr ? protocol->getType() : -1;
    input.protocol = protocol != nullptr ? protocol->name() : "";
    input.controllerHost = context.getRtsiHost();
    input.portPath = context.getPortName();
    input.actualTcpForce = context.getActualTcpForce();
    input.ftRawWrench = context.getFtRawWrench();
    return input;
}

std::string metricsText(const MetricsInput& input) {
    const DiagnosticsSnapshot& d = input.diagnostics;
    Exposition out;
    out.family("halvornd_build_info", "gauge", "The daemon's version.");
    out.sample("halvornd_build_info", 1, "version=\"" + labelValue(kHalvorndVersion) + "\"");
    out.family("halvornd_uptime_seconds", "gauge", "Time since the daemon started.");
    out.sample("halvornd_uptime_seconds", d.uptimeS);
    out.family("halvornd_configured", "gauge", "1 once set_config has been called.");
    out.sample("halvornd_configured", input.configured ? 1 : 0);
    // Until a configuration is set the whole family is left out, header included. Once it is, the
    // facts sit in the labels and the value is a constant 1.
    if (input.configured) {
        out.family("halvornd_configuration_info", "gauge", "The configuration set last.");
        out.sample("halvornd_configuration_info", 1,
                   "type_code=\"" + std::to_string(input.typeCode) + "\",protocol=\"" + labelValue(input.protocol) +
                       "\",controller_host=\"" + labelValue(input.controllerHost) + "\",port_path=\"" +
                       labelValue(input.portPath) + "\"");
    }

    out.states("halvornd_sensor_state", "What the sensor does; silent: no frame for 200 ms.",
               {"idle", "opening", "streaming", "silent", "failed"}, d.sensorState);
    out.family("halvornd_sensor_waiting_for_first_frame", "gauge", "1 while a run's device is open and nothing is sent yet.");
    out.sample("halvornd_sensor_waiting_for_first_frame", d.waitingForFirstFrame ? 1 : 0);
    out.family("halvornd_sensor_frames_per_second", "gauge", "Frames taken in the last whole second.");
    out.sample("halvornd_sensor_frames_per_second", d.framesPerS);
    out.family("halvornd_sensor_frames_total", "counter", "Frames taken since the daemon started.");
    // Counters are written as doubles, which hold whole numbers exactly up to 2^53.
    out.sample("halvornd_sensor_frames_total", static_cast<double>(d.frames));
    out.family("halvornd_sensor_bytes_per_second", "gauge", "Bytes read in the last whole second.");
    out.sample("halvornd_sensor_bytes_per_second", d.bytesPerS);
    out.family("halvornd_sensor_read_bytes_total", "counter",
               "Bytes read from the serial port since the daemon started.");
    out.sample("halvornd_sensor_read_bytes_total", static_cast<double>(d.bytesRead));
    out.family("halvornd_sensor_frames_passed_over_total", "counter", "Frames passed over by the frame search.");
    out.sample("halvornd_sensor_frames_passed_over_total", static_cast<double>(d.framesPassedOver));
    out.family("halvornd_sensor_frames_not_finite_total", "counter", "Frames not taken for a NaN or an infinity.");
    out.sample("halvornd_sensor_frames_not_finite_total", static_cast<double>(d.framesNotFinite));
    out.family("halvornd_sensor_failed_reads_total", "counter", "Reads of the serial port that failed.");
    out.sample("halvornd_sensor_failed_reads_total", static_cast<double>(d.failedReads));
    out.family("halvornd_sensor_newest_frame_age_seconds", "gauge", "Age of the newest frame taken.");
    out.sample("halvornd_sensor_newest_frame_age_seconds", ageSeconds(d.newestFrameAgeMs));
    out.wrench("halvornd_sensor", d.newestValues, "the newest frame decoded");

    out.states("halvornd_controller_input_state", "The link that writes external_force_torque.",
               {"idle", "connecting", "up", "lost", "failed", "closed"}, d.controllerInputState);
    out.family("halvornd_controller_packages_sent_per_second", "gauge", "Packages sent in the last whole second.");
    out.sample("halvornd_controller_packages_sent_per_second", d.packagesSentPerS);
    out.family("halvornd_controller_packages_sent_total", "counter", "Packages sent to the controller.");
    out.sample("halvornd_controller_packages_sent_total", static_cast<double>(d.packagesSent));
    out.family("halvornd_controller_failed_sends_total", "counter", "Packages that could not be sent.");
    out.sample("halvornd_controller_failed_sends_total", static_cast<double>(d.failedSends));

    out.states("halvornd_feedback_state", "The subscription of actual_TCP_force and ft_raw_wrench.",
               {"idle", "connecting", "receiving", "silent", "ended"}, d.feedbackState);
    out.family("halvornd_feedback_packages_received_per_second", "gauge",
               "Feedback packages received in the last whole second.");
    out.sample("halvornd_feedback_packages_received_per_second", d.packagesReceivedPerS);
    out.family("halvornd_feedback_packages_received_total", "counter",
               "Feedback packages received since the daemon started.");
    out.sample("halvornd_feedback_packages_received_total", static_cast<double>(d.packagesReceived));
    out.family("halvornd_feedback_newest_values_age_seconds", "gauge", "Age of the newest feedback package.");
    out.sample("halvornd_feedback_newest_values_age_seconds", ageSeconds(d.newestFeedbackAgeMs));
    // Each wrench has its own prefix, which keeps the family names distinct; the format allows
    // only one HELP and TYPE per name.
    out.wrench("halvornd_feedback_actual_tcp", input.actualTcpForce, "actual_TCP_force");
    out.wrench("halvornd_feedback_ft_raw_wrench", input.ftRawWrench, "ft_raw_wrench");

    out.family("halvornd_engine_runs_total", "counter", "Acquisition runs started.");
    out.sample("halvornd_engine_runs_total", static_cast<double>(d.engineRuns));
    out.family("halvornd_run_endings_total", "counter", "Acquisition runs ended, by the status they ended with.");
    // The header is written once, before the loop, and each status adds a sample to it. With no
    // endings recorded the header stands alone.
    for (const auto& [status, times] : d.runEndings) {
        out.sample("halvornd_run_endings_total", static_cast<double>(times), "status=\"" + labelValue(status) + "\"");
    }
    return out.text();
}
