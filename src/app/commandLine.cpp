/*
 * Turns the daemon's arguments into a CommandLine value and builds the usage, version and help
 * texts, without printing or exiting itself. One left-to-right pass tries each argument against
 * the known options; those that take a value go through a shared helper, which moves the loop's
 * index when the value is a separate argument. The first help, version or usage error ends the
 * pass, so what stands after it is not looked at. The functions share no state. A new option has
 * to be added to the parser, the usage line and the help text, which are separate lists.
 */
#include "app/commandLine.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "core/version.h"
#include "service/requestPolicy.h"

namespace {

// The value of option `name` given as "--name VALUE" or "--name=VALUE" at argv[i] (i then
// points at the value); nullopt when argv[i] is another argument; empty when it has none.
std::optional<std::string_view> optionValue(std::string_view name, int argc, const char* const* argv, int& i) {
    const std::string_view argument = argv[i];
    if (argument == name) {
        // Moving i here makes the caller's loop step over the value. The next argument is taken
        // whatever it looks like: "--state-dir --quiet" gives the directory "--quiet".
        return i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
    }
    // The "=" must follow the name at once, so "--state-dirs" is not mistaken for "--state-dir"
    // and ends up as an unknown option. "--state-dir=" gives an empty value, the same as a missing
    // one.
    if (argument.starts_with(name) && argument.substr(name.size()).starts_with("=")) {
        return argument.substr(name.size() + 1);
    }
    return std::nullopt;
}

// "off" or 0: none; else a whole number from 1 to the highest priority.
std::optional<int> realtimePriority(std::string_view text) {
    if (text == "off") {
        return 0;
    }
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: "50x" parses as 50 but stops before the x. Empty
    // text, a leading "+" and a number too large for int come back as errors from from_chars.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > ThreadPriority::kHighest) {
        return std::nullopt;
    }
    return value;
}

// Works on its own copy of the command, so the result still carries the options read before the
// error.
CommandLine usageError(CommandLine command, std::string error) {
    command.action = CommandLine::Action::usageError;
    command.error = std::move(error);
    return command;
}

}  // namespace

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
        if (argument == "--log-priorities") {
            command.options.logPriorities = true;
            continue;
        }
        // A repeated option replaces the earlier directory. The empty check covers both a missing
        // value and "--state-dir=".
        if (const auto directory = optionValue("--state-dir", argc, argv, i)) {
            if (directory->empty()) {
                return usageError(command, "option '--state-dir' needs a directory");
            }
            command.options.stateDir = std::string(*directory);
            continue;
        }
        if (const auto text = optionValue("--realtime-priority", argc, argv, i)) {
            const auto priority = realtimePriority(*text);
            // Tests whether there is a number, not the number itself: "off" gives 0, which is a
            // valid choice and must not be reported as an error.
            if (!priority) {
                return usageError(command, "option '--realtime-priority' needs a priority from 1 to "
                                               + std::to_string(ThreadPriority::kHighest) + ", or off");
            }
            command.options.realtimePriority = *priority;
            continue;
        }
        if (const auto text = optionValue("--allow-host", argc, argv, i)) {
            // An empty result means the name was refused. The name stored is the one
            // hostNameOption returns, not the raw text, and each further use of the option adds to
            // the list.
            const std::string name = hostNameOption(*text);
            if (name.empty()) {
                return usageError(command, "option '--allow-host' needs a host name (letters, digits, '-', '.')");
            }
            command.options.allowedHosts.push_back(name);
            continue;
        }
        // Reached when no option matched, including a flag given a value, such as "--quiet=1". A
        // leading "-" selects the wording: "-x" gives "unknown option '-x'", "x" gives "unexpected
        // argument 'x'".
        return usageError(command, (argument.starts_with("-") ? "unknown option " : "unexpected argument ")
                                       + std::string("'") + std::string(argument) + "'");
    }
    return command;
}

std::string usageLine() {
    return "usage: halvornd [--quiet] [--log-priorities] [--state-dir DIR] [--realtime-priority N|off] "
           "[--allow-host NAME]... [--help] [--version]";
}

std::string versionLine() {
    return std::string("halvornd ") + kHalvorndVersion;
}

// The default priority is inserted from its constant, but the range "1 to 99" is plain text, so a
// change of ThreadPriority::kHighest has to be made here too.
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
           "              every 4 ms and the lines of every get_actual_TCP_force and\n"
           "              get_ft_raw_wrench call; every other line stays (for a service whose\n"
           "              output goes to the system journal)\n"
           "  --log-priorities\n"
           "              one line per record, each with its syslog priority (<3> errors, <6>\n"
           "              the rest), as the system journal reads them; on by itself when\n"
           "              standard output is the journal (JOURNAL_STREAM)\n"
           "  --state-dir DIR\n"
           "              keep every configuration a front end sets in DIR/configuration and\n"
           "              take it up at the next start, so streaming starts with no front end;\n"
           "              a missing or damaged file is reported on standard error and the\n"
           "              daemon waits for a front end as without this option; a second\n"
           "              daemon on the same DIR does not start (exit status 1)\n"
           "  --realtime-priority N|off\n"
           "              the SCHED_FIFO priority (1 to 99, default " + std::to_string(ThreadPriority::kDefault) +
           ") of the two threads that read\n"
           "              the sensor and send to the controller, so that a busy computer does\n"
           "              not hold values back; every other thread runs at normal priority.\n"
           "              Where the system refuses it (RLIMIT_RTPRIO, no capability), the\n"
           "              daemon says so once on standard error and runs at normal priority.\n"
           "              off (or 0): every thread runs as the daemon was started\n"
           "  --allow-host NAME\n"
           "              a name besides the machine's own by which a browser may open the\n"
           "              web console (http://NAME:4664/); may be given more than once. A\n"
           "              browser's request by any other name is refused, so that no web page\n"
           "              can reach the service through a name of its own (DNS rebinding)\n"
           "  --help      print this text and exit\n"
           "  --version   print the version and exit\n";
}
