#include "app/commandLine.h"
#include "app/daemon.h"
#include "log/lineOutput.h"

namespace {

// What the process prints as it ends goes out before it does (a pipe may hold it up a while).
int ending(int status) {
    LineOutput::standard().drain(1000);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLine command = parseCommandLine(argc, argv);
    LineOutput& output = LineOutput::standard();
    switch (command.action) {
    case CommandLine::Action::help:
        output.write(LineOutput::Stream::out, helpText());
        return ending(0);
    case CommandLine::Action::version:
        output.write(LineOutput::Stream::out, versionLine() + "\n");
        return ending(0);
    case CommandLine::Action::usageError:
        // Exit status 2, as command-line tools do for wrong usage.
        output.write(LineOutput::Stream::err, "halvornd: " + command.error + "\n" + usageLine() + "\n");
        return ending(2);
    case CommandLine::Action::run:
        break;
    }
    return ending(runDaemon(command.options));
}
