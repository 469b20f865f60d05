// The daemon with its waits and ports taken from the command line, so tests can run its
// retry paths in milliseconds:
//   halvornd_testing [--quiet] [--log-priorities] [--service-port N] [--config-poll-us N] [--pass-period-us N]
//                    [--rtsi-port N] [--silence-limit-us N]
//                    [--reply-timeout-ms N] [--output-queue-bytes N] [--request-deadline-ms N]
//                    [--lookup-deadline-ms N]
//                    [--state-dir DIR]
//                    [--stall-limit-ms N] [--hang-on-sigusr2 main|sender|service]
//                    [--fail-read-on-sigusr2] [--realtime-priority N]   (0: off; as halvornd, 20 by default)
// --hang-on-sigusr2 makes the named thread hang for good at its next sign of progress once
// the process has received SIGUSR2: the watchdog's keep-alive must then stop.
// --fail-read-on-sigusr2 makes the engine's next read of the sensor's line after each SIGUSR2
// fail as a broken line's does (EIO), once; the line itself goes on.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <unistd.h>

#include "app/daemon.h"
#include "log/lineOutput.h"

namespace {

std::atomic<bool> hangRequested{false};
std::atomic<bool> readFailureRequested{false};

void requestHang(int) { hangRequested = true; }
void requestReadFailure(int) { readFailureRequested = true; }

// The seam: the chosen thread stops for good at its next sign of progress after SIGUSR2.
// Other threads go on; SIGTERM still ends the process.
void hangOnRequest(WatchedThread thread, WatchedThread chosen) {
    if (thread == chosen && hangRequested) {
        for (;;) {
            ::pause();
        }
    }
}

// A whole decimal number from 0 to INT_MAX, or false.
bool parseCount(const char* text, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= INT_MAX;
}

}  // namespace

int main(int argc, char** argv) {
    DaemonOptions options;
    const std::map<std::string, std::function<void(long)>> valued = {
        {"--service-port", [&](long v) { options.servicePort = static_cast<int>(v); }},
        {"--config-poll-us", [&](long v) { options.loop.configPollUs = static_cast<useconds_t>(v); }},
        {"--pass-period-us", [&](long v) { options.loop.passPeriodUs = static_cast<useconds_t>(v); }},
        {"--silence-limit-us", [&](long v) { options.engine.silenceLimitUs = static_cast<useconds_t>(v); }},
        {"--reply-timeout-ms",
         [&](long v) { options.engine.link.replyTimeoutMs = options.feedback.link.replyTimeoutMs = static_cast<int>(v); }},
        {"--lookup-deadline-ms",
         [&](long v) { options.engine.link.lookup.deadlineMs = options.feedback.link.lookup.deadlineMs = static_cast<int>(v); }},
        {"--request-deadline-ms", [&](long v) { options.service.requestDeadlineMs = static_cast<int>(v); }},
        {"--output-queue-bytes", [&](long v) { LineOutput::standard(static_cast<std::size_t>(v)); }},
        {"--realtime-priority", [&](long v) { options.realtimePriority = static_cast<int>(v); }},
        {"--stall-limit-ms", [&](long v) { options.liveness.stallLimit = std::chrono::milliseconds(v); }},
        {"--rtsi-port",
         [&](long v) { options.feedback.rtsiPort = options.engine.rtsiPort = static_cast<int>(v); }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (flag == "--log-priorities") {
            options.logPriorities = true;
            continue;
        }
        if (flag == "--allow-host" && i + 1 < argc) {
            options.allowedHosts.push_back(argv[++i]);
            continue;
        }
        if (flag == "--state-dir" && i + 1 < argc) {
            options.stateDir = argv[++i];
            continue;
        }
        if (flag == "--fail-read-on-sigusr2") {
            std::signal(SIGUSR2, requestReadFailure);
            options.engine.failRead = [] { return readFailureRequested.exchange(false); };
            continue;
        }
        if (flag == "--hang-on-sigusr2" && i + 1 < argc) {
            const std::map<std::string, WatchedThread> threads = {
                {"main", WatchedThread::main}, {"sender", WatchedThread::sender}, {"service", WatchedThread::service}};
            const auto chosen = threads.find(argv[++i]);
            if (chosen == threads.end()) {
                std::fprintf(stderr, "option --hang-on-sigusr2 needs main, sender or service\n");
                return 2;
            }
            std::signal(SIGUSR2, requestHang);
            options.liveness.seam = [thread = chosen->second](WatchedThread t) { hangOnRequest(t, thread); };
            continue;
        }
        const auto setter = valued.find(flag);
        if (setter == valued.end()) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
        long value = 0;
        if (i + 1 == argc || !parseCount(argv[i + 1], value)) {
            std::fprintf(stderr, "option %s needs a whole number from 0 to %d\n", argv[i], INT_MAX);
            return 2;
        }
        ++i;
        setter->second(value);
    }
    const int status = runDaemon(options);
    LineOutput::standard().drain(1000);
    return status;
}
