// The daemon with its waits and ports taken from the command line, so tests can run its
// retry paths in milliseconds:
//   halvornd_testing [--quiet] [--service-port N] [--config-poll-us N] [--pass-pause-us N]
//                    [--rtsi-port N] [--silence-limit-us N] [--request-deadline-ms N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/daemon.h"

int main(int argc, char** argv) {
    DaemonOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (flag != "--service-port" && flag != "--config-poll-us" && flag != "--pass-pause-us" &&
            flag != "--rtsi-port" && flag != "--silence-limit-us" && flag != "--request-deadline-ms") {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "option %s needs a value\n", argv[i]);
            return 2;
        }
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (flag == "--service-port") {
            options.servicePort = static_cast<int>(value);
        } else if (flag == "--config-poll-us") {
            options.loop.configPollUs = static_cast<useconds_t>(value);
        } else if (flag == "--pass-pause-us") {
            options.loop.passPauseUs = static_cast<useconds_t>(value);
        } else if (flag == "--request-deadline-ms") {
            options.service.requestDeadlineMs = static_cast<int>(value);
        } else if (flag == "--silence-limit-us") {
            options.engine.silenceLimitUs = static_cast<useconds_t>(value);
        } else {
            options.feedback.rtsiPort = static_cast<int>(value);
            options.engine.rtsiPort = static_cast<int>(value);
        }
    }
    return runDaemon(options);
}
