// The daemon with its waits and ports taken from the command line, so tests can run its
// retry paths in milliseconds:
//   halvornd_testing [--service-port N] [--config-poll-us N] [--pass-pause-us N] [--rtsi-port N]
//                    [--silence-limit-us N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/daemon.h"

int main(int argc, char** argv) {
    DaemonOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--service-port") {
            options.servicePort = static_cast<int>(value);
        } else if (flag == "--config-poll-us") {
            options.loop.configPollUs = static_cast<useconds_t>(value);
        } else if (flag == "--pass-pause-us") {
            options.loop.passPauseUs = static_cast<useconds_t>(value);
        } else if (flag == "--rtsi-port") {
            options.feedback.rtsiPort = static_cast<int>(value);
            options.engine.rtsiPort = static_cast<int>(value);
        } else if (flag == "--silence-limit-us") {
            options.engine.silenceLimitUs = static_cast<useconds_t>(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "option %s needs a value\n", argv[argc - 1]);
        return 2;
    }
    return runDaemon(options);
}
