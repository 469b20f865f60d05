/*
 * Answers three XML-RPC calls by turning what the shared context knows about the running daemon
 * into XML-RPC values. One call copies a single snapshot into nested structs. The other two both
 * fetch packages through recentWithinAllowance, which caps them and charges them to the request's
 * allowance, and differ only in how they write the packages out. Each call checks its parameters
 * before it reads the context, so a malformed call ends in a fault without using up allowance.
 */
#include "service/diagnosticsMethods.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "core/dataContext.h"
#include "core/diagnostics.h"
#include "sensor/protocol.h"
#include "service/answerLimits.h"

namespace {

using Members = std::map<std::string, xmlrpc_c::value>;

// XML-RPC ints are 32-bit: a count past that stays at the largest int rather than wrap.
xmlrpc_c::value_int count(std::uint64_t value) {
    return xmlrpc_c::value_int(static_cast<int>(std::min<std::uint64_t>(value, INT_MAX)));
}

// Ages and generations can be negative, so this one clamps at both ends: 3000000000 becomes
// 2147483647, while -1 stays -1.
xmlrpc_c::value_int signedCount(std::int64_t value) {
    return xmlrpc_c::value_int(static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)));
}

// Values sent this way are subject to the library's own double text. Where a reader must get the
// identical double back, exactText is the one to use.
xmlrpc_c::value_array doubles(const double* values, std::size_t size) {
    std::vector<xmlrpc_c::value> items;
    items.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        items.push_back(xmlrpc_c::value_double(values[i]));
    }
    return xmlrpc_c::value_array(items);
}

// Six values as text, each the shortest that reads back as the same double: the library's own
// double text keeps only about 15 digits, and a recording must hold exactly what was sent.
void appendExact(std::string& text, const std::array<double, 6>& values) {
    // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so 32
    // always suffice and the error code of to_chars needs no check.
    char buffer[32];
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        // to_chars writes no terminating zero, so the length has to come from written.ptr. Its
        // output does not depend on the locale: the decimal mark stays a point and cannot be
        // mistaken for the separating comma.
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, values[i]);
        text.append(buffer, written.ptr);
    }
}

xmlrpc_c::value_string exactText(const std::array<double, 6>& values) {
    std::string text;
    appendExact(text, values);
    return xmlrpc_c::value_string(text);
}

// The packages after `since` that this request may still return, counted against its allowance.
RecentValues::Since recentWithinAllowance(DataContext& context, int since) {
    const std::size_t allowed = PackageAllowance::available();
    // A negative `since` passes even when the allowance is used up, because it brings back no
    // packages. Otherwise an exhausted allowance is a fault and not an empty list, which a client
    // would read as nothing new having been sent.
    if (since >= 0 && allowed == 0) {
        throw xmlrpc_c::fault("This request's answer holds 1024 packages already: ask for more in a request of its own",
                              xmlrpc_c::fault::CODE_LIMIT_EXCEEDED);
    }
    // What is left of the allowance is the cap here. If earlier calls in the same request took
    // 1000 of the 1024 packages, this one gets at most 24.
    RecentValues::Since recent = context.diagnostics().recentValues().after(since, allowed);
    // Charges what was returned, not what was allowed, so a short answer leaves the remainder to
    // later calls of the request.
    PackageAllowance::use(recent.packages.size());
    return recent;
}

// Without a protocol the struct keeps the same members, with type_code -1 and an empty name.
// `passGeneration` comes from the caller's snapshot while the other members are read from the
// context now, so a configuration change in between can show as two different generations.
xmlrpc_c::value_struct configuration(const DataContext& context, std::int64_t passGeneration) {
    const Protocol* protocol = context.getProtocol();
    const int type = protocol != nullptr ? protocol->getType() : -1;
    return xmlrpc_c::value_struct(Members{
        {"configured", xmlrpc_c::value_boolean(context.isConfigured())},
        {"type_code", xmlrpc_c::value_int(type)},
        {"protocol", xmlrpc_c::value_string(protocol != nullptr ? protocol->name() : "")},
        {"controller_host", xmlrpc_c::value_string(context.getRtsiHost())},
        {"port_path", xmlrpc_c::value_string(context.getPortName())},
        {"source", xmlrpc_c::value_string(sourceName(context.getConfigurationSource()))},
        {"generation", count(context.configurationGeneration())},
        {"pass_generation", signedCount(passGeneration)},
    });
}

}  // namespace

GetDiagnostics::GetDiagnostics(DataContext* context) : context_(context) {
    // In a signature the letter before the colon is the result, S for a struct, and those after it
    // are the parameters: none here.
    _signature = "S:";
    _help = "States and figures of the running daemon; every figure's name ends in its unit.";
}

void GetDiagnostics::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    params.verifyEnd(0);
    // All figures below come from this one copy, so they belong to the same snapshot however long
    // building the answer takes.
    const DiagnosticsSnapshot s = context_->diagnostics().snapshot();

    // The texts of the endings become the member names, so the members vary: an ending the
    // snapshot does not list is absent, not 0.
    Members endings;
    for (const auto& [text, times] : s.runEndings) {
        endings.emplace(text, count(times));
    }
    *result = xmlrpc_c::value_struct(Members{
        {"uptime_s", xmlrpc_c::value_double(s.uptimeS)},
        {"configuration", configuration(*context_, s.passGeneration)},
        {"sensor", xmlrpc_c::value_struct(Members{
                       {"state", xmlrpc_c::value_string(s.sensorState)},
                       {"waiting_for_first_frame", xmlrpc_c::value_boolean(s.waitingForFirstFrame)},
                       {"frames_per_s", count(s.framesPerS)},
                       {"bytes_per_s", count(s.bytesPerS)},
                       {"frames_passed_over", count(s.framesPassedOver)},
                       {"frames_not_finite", count(s.framesNotFinite)},
                       {"failed_reads", count(s.failedReads)},
                       {"newest_frame_age_ms", signedCount(s.newestFrameAgeMs)},
                       {"newest_values", doubles(s.newestValues.data(), s.newestValues.size())},
                   })},
        {"controller_input", xmlrpc_c::value_struct(Members{
                                 {"state", xmlrpc_c::value_string(s.controllerInputState)},
                                 {"packages_sent_per_s", count(s.packagesSentPerS)},
                                 {"packages_sent", count(s.packagesSent)},
                                 {"failed_sends", count(s.failedSends)},
                             })},
        {"feedback", xmlrpc_c::value_struct(Members{
                         {"state", xmlrpc_c::value_string(s.feedbackState)},
                         {"packages_received_per_s", count(s.packagesReceivedPerS)},
                         {"newest_values_age_ms", signedCount(s.newestFeedbackAgeMs)},
                     })},
        {"since_start", xmlrpc_c::value_struct(Members{
                            {"engine_runs", count(s.engineRuns)},
                            {"run_endings", xmlrpc_c::value_struct(endings)},
                        })},
    });
}

GetRecentValues::GetRecentValues(DataContext* context) : context_(context) {
    _signature = "S:i";
    _help = "Packages sent to the controller after sequence number `since` (negative: none, "
            "only the number to start from), at most 1024: next (where to go on), missed, "
            "packages [{seq, time_us, values}].";
}

void GetRecentValues::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    // The range is the whole of int, so no number is refused here. Negative ones have their own
    // meaning in recentWithinAllowance.
    const int since = params.getInt(0, INT_MIN, INT_MAX);
    params.verifyEnd(1);
    const RecentValues::Since recent = recentWithinAllowance(*context_, since);

    std::vector<xmlrpc_c::value> packages;
    packages.reserve(recent.packages.size());
    for (const RecentValues::Package& package : recent.packages) {
        // The sequence number fits the cast because it runs modulo 2^31, so its largest value is
        // 2147483647. The time goes out as text for want of such a bound.
        packages.push_back(xmlrpc_c::value_struct(Members{
            {"seq", xmlrpc_c::value_int(static_cast<int>(package.sequence))},
            {"time_us", xmlrpc_c::value_string(std::to_string(package.timeUs))},
            {"values", exactText(package.values)},
        }));
    }
    *result = xmlrpc_c::value_struct(Members{
        {"next", xmlrpc_c::value_int(static_cast<int>(recent.next))},
        {"missed", count(recent.missed)},
        {"packages", xmlrpc_c::value_array(packages)},
    });
}

GetRecentRows::GetRecentRows(DataContext* context) : context_(context) {
    _signature = "S:i";
    _help = "The packages of get_recent_values as text: next, missed, rows (one line per package: "
            "seq,time_us,Fx,Fy,Fz,Tx,Ty,Tz).";
}

void GetRecentRows::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    const int since = params.getInt(0, INT_MIN, INT_MAX);
    params.verifyEnd(1);
    // Draws on the same allowance as get_recent_values, so mixing both calls in one request does
    // not raise the total.
    const RecentValues::Since recent = recentWithinAllowance(*context_, since);

    std::string rows;
    // An estimate that saves reallocations, not a bound: six values of 24 characters alone would
    // take 144, and the string then simply grows.
    rows.reserve(recent.packages.size() * 96);
    for (const RecentValues::Package& package : recent.packages) {
        rows += std::to_string(package.sequence);
        rows += ',';
        rows += std::to_string(package.timeUs);
        rows += ',';
        // Puts commas only between the six values, so with the two fields before them a row has
        // eight columns and no trailing comma.
        appendExact(rows, package.values);
        rows += '\n';
    }
    *result = xmlrpc_c::value_struct(Members{
        {"next", xmlrpc_c::value_int(static_cast<int>(recent.next))},
        {"missed", count(recent.missed)},
        {"rows", xmlrpc_c::value_string(rows)},
    });
}
