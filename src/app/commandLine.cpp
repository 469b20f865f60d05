#include "app/commandLine.h"

#include <string_view>

#include "core/version.h"

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine command;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            command.action = CommandLine::Action::help;
            return command;
        }
        if (argument == "--version") {
            command.action = CommandLine::Action::version;
            return command;
        }
        if (argument == "--quiet") {
            command.options.quiet = true;
            continue;
        }
        if (argument == "--state-dir" || argument.starts_with("--state-dir=")) {
            const bool inline_ = argument != "--state-dir";
            if (!inline_ && i + 1 == argc) {
                command.action = CommandLine::Action::usageError;
                command.error = "option '--state-dir' needs a directory";
                return command;
            }
            const std::string_view directory = inline_ ? argument.substr(std::string_view("--state-dir=").size()) : argv[++i];
            if (directory.empty()) {
                command.action = CommandLine::Action::usageError;
                command.error = "option '--state-dir' needs a directory";
                return command;
            }
            command.options.stateDir = std::string(directory);
            continue;
        }
        command.action = CommandLine::Action::usageError;
        command.error = (argument.starts_with("-") ? "unknown option " : "unexpected argument ")
                        + std::string("'") + std::string(argument) + "'";
        return command;
    }
    return command;
}

std::string usageLine() {
    return "usage: halvornd [--quiet] [--state-dir DIR] [--help] [--version]";
}

std::string versionLine() {
    return std::string("halvornd ") + kHalvorndVersion;
}

std::string helpText() {
    return usageLine() + "\n"
           "\n"
           "Reads a six-axis force/torque sensor on a serial port and writes Fx, Fy, Fz, Tx, Ty,\n"
           "Tz about 250 times a second into the robot controller's RTSI interface (TCP port\n"
           "30004). A front end configures it over XML-RPC on TCP port 4664 (set_config: sensor\n"
           "type, controller host, serial port name); until then it waits. It runs in the\n"
           "foreground until it is stopped, and prints its diagnostics on standard output.\n"
           "\n"
           "  --quiet     leave out the six value lines (\"index: i : v\") that the sender prints\n"
           "              every 4 ms; every other line stays (for a service whose output goes\n"
           "              to the system journal)\n"
           "  --state-dir DIR\n"
           "              keep every configuration a front end sets in DIR/configuration and\n"
           "              take it up at the next start, so streaming starts with no front end;\n"
           "              a missing or damaged file is reported on standard error and the\n"
           "              daemon waits for a front end as without this option; a second\n"
           "              daemon on the same DIR does not start (exit status 1)\n"
           "  --help      print this text and exit\n"
           "  --version   print the version and exit\n";
}
