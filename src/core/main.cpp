#include <cstdio>

#include "core/commandLine.h"
#include "core/daemon.h"
#include "log/lineOutput.h"

int main(int argc, char** argv) {
    const CommandLine command = parseCommandLine(argc, argv);
    switch (command.action) {
    case CommandLine::Action::help:
        std::fputs(helpText().c_str(), stdout);
        return 0;
    case CommandLine::Action::version:
        std::puts(versionLine().c_str());
        return 0;
    case CommandLine::Action::usageError:
        // Exit status 2, as command-line tools do for wrong usage.
        std::fprintf(stderr, "halvornd: %s\n%s\n", command.error.c_str(), usageLine().c_str());
        return 2;
    case CommandLine::Action::run:
        break;
    }
    const int status = runDaemon(command.options);
    LineOutput::standard().drain(1000);  // the lines that say why it ends
    return status;
}
