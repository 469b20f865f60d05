/*
 * Checks parseCommandLine and the usage, help and version texts. Most tests walk a table of
 * argument lists, pass each through the parse helper and compare the resulting action, options and
 * error text. The tables also pin down what the options hold after a failure, since a refused
 * value must not leave a trace in them.
 */
#include "app/commandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts a program name in front, as main receives it, so a list of one argument is parsed with a
// count of 2. The vector is taken by value because the insertion changes it.
CommandLine parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "halvornd");
    return parseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

using Action = CommandLine::Action;

TEST(CommandLine, NoArgumentsRunsWithTheDefaults) {
    const CommandLine command = parse({});
    EXPECT_EQ(command.action, Action::run);
    EXPECT_FALSE(command.options.quiet);
    // Compared with a freshly built DaemonOptions rather than a number, so the default port can
    // change without touching this test.
    EXPECT_EQ(command.options.servicePort, DaemonOptions{}.servicePort);
}

// Arguments are read from left to right, and the first one that asks for help, the version or an
// error ends the reading. Options before it still count: "--quiet --version" reports the version
// with quiet set, while in "--version --bogus" the unknown option is never reached and gives no
// error.
TEST(CommandLine, EachArgumentListDecidesAsAnOperatorExpects) {
    struct Case {
        std::vector<const char*> arguments;
        Action action;
        bool quiet;
        std::string error;
    };
    const Case cases[] = {
        {{"--quiet"}, Action::run, true, ""},
        {{"--quiet", "--quiet"}, Action::run, true, ""},
        {{"--help"}, Action::help, false, ""},
        {{"-h"}, Action::help, false, ""},
        {{"--version"}, Action::version, false, ""},
        {{"--quiet", "--version"}, Action::version, true, ""},
        {{"--version", "--bogus"}, Action::version, false, ""},  // first one decides
        {{"--bogus", "--help"}, Action::usageError, false, "unknown option '--bogus'"},
        {{"-q"}, Action::usageError, false, "unknown option '-q'"},
        {{"--quiet=1"}, Action::usageError, false, "unknown option '--quiet=1'"},
        {{"ttyUSB0"}, Action::usageError, false, "unexpected argument 'ttyUSB0'"},
        {{""}, Action::usageError, false, "unexpected argument ''"},
    };
    for (const Case& c : cases) {
        // Guards against an empty list, on which front() would be undefined.
        SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments.front());
        const CommandLine command = parse(c.arguments);
        EXPECT_EQ(command.action, c.action);
        EXPECT_EQ(command.options.quiet, c.quiet);
        EXPECT_EQ(command.error, c.error);
    }
}

// Names are collected in the order given, in lower case and without a final dot: "Robot1.Plant."
// becomes "robot1.plant". A port or a scheme makes the value invalid, because ':' and '/' are not
// among the allowed characters.
TEST(CommandLine, FurtherHostNamesAreCollectedAndMustBeNames) {
    // A missing value and a malformed one share this text.
    const std::string needsName = "option '--allow-host' needs a host name (letters, digits, '-', '.')";
    struct Case {
        std::vector<const char*> arguments;
        std::vector<std::string> names;
        std::string error;
    };
    const Case cases[] = {
        {{}, {}, ""},
        {{"--allow-host", "robot1"}, {"robot1"}, ""},
        {{"--allow-host=Robot1.Plant.", "--allow-host", "cell-4"}, {"robot1.plant", "cell-4"}, ""},
        {{"--allow-host"}, {}, needsName},
        {{"--allow-host", "robot1:4664"}, {}, needsName},
        {{"--allow-host", "http://robot1"}, {}, needsName},
    };
    for (const Case& c : cases) {
        // The last argument labels the case, since it is usually the value under test.
        SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments.back());
        const CommandLine command = parse(c.arguments);
        EXPECT_EQ(command.options.allowedHosts, c.names);
        EXPECT_EQ(command.error, c.error);
    }
}

// The option takes whatever follows it, even text that looks like another option, and the last of
// several wins. An empty directory is refused in both spellings, and a longer word that merely
// begins like the option is unknown.
TEST(CommandLine, StateDirectoryIsTakenAsGivenAndNeedsOne) {
    struct Case {
        std::vector<const char*> arguments;
        Action action;
        std::string stateDir;
        std::string error;
    };
    const Case cases[] = {
        {{}, Action::run, "", ""},  // nothing kept anywhere
        {{"--state-dir", "/var/lib/halvornd"}, Action::run, "/var/lib/halvornd", ""},
        {{"--state-dir=/var/lib/halvornd", "--quiet"}, Action::run, "/var/lib/halvornd", ""},
        {{"--state-dir", "--quiet"}, Action::run, "--quiet", ""},  // the next argument is the directory
        {{"--state-dir", "a", "--state-dir", "b"}, Action::run, "b", ""},
        {{"--state-dir"}, Action::usageError, "", "option '--state-dir' needs a directory"},
        {{"--state-dir", ""}, Action::usageError, "", "option '--state-dir' needs a directory"},
        {{"--state-dir="}, Action::usageError, "", "option '--state-dir' needs a directory"},
        {{"--state-directory", "x"}, Action::usageError, "", "unknown option '--state-directory'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments.back());
        const CommandLine command = parse(c.arguments);
        EXPECT_EQ(command.action, c.action);
        EXPECT_EQ(command.options.stateDir, c.stateDir);
        EXPECT_EQ(command.error, c.error);
    }
}

TEST(CommandLine, TextsNameEveryOptionAndTheVersion) {
    EXPECT_EQ(usageLine(), "usage: halvornd [--quiet] [--log-priorities] [--state-dir DIR] [--realtime-priority N|off] "
                           "[--allow-host NAME]... [--help] [--version]");
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the help text begins with the usage line.
    EXPECT_EQ(helpText().rfind(usageLine() + "\n", 0), 0u);
    for (const char* option : {"--quiet", "--state-dir DIR", "--realtime-priority N|off", "--help", "--version"}) {
        EXPECT_NE(helpText().find(option), std::string::npos) << option;
    }
    EXPECT_TRUE(versionLine().starts_with("halvornd ")) << versionLine();
    // The prefix alone is not enough: some version text has to follow it.
    EXPECT_GT(versionLine().size(), std::string("halvornd ").size());
}

// "off" and 0 both give priority 0, and the limits 1 and 99 are themselves accepted. The whole
// value must be a number, so "20x" is refused rather than read as 20.
TEST(CommandLine, RealtimePriorityIsANumberUpToTheHighestOrOff) {
    struct Case {
        std::vector<const char*> arguments;
        Action action;
        int priority;
        std::string error;
    };
    // A refused value leaves the priority at this default, which the failing cases below check
    // along with the error.
    const int standard = ThreadPriority::kDefault;
    const std::string needs = "option '--realtime-priority' needs a priority from 1 to 99, or off";
    const Case cases[] = {
        {{}, Action::run, standard, ""},
        {{"--realtime-priority", "30"}, Action::run, 30, ""},
        {{"--realtime-priority=1"}, Action::run, 1, ""},
        {{"--realtime-priority", "99"}, Action::run, 99, ""},
        {{"--realtime-priority", "off"}, Action::run, 0, ""},
        {{"--realtime-priority", "0"}, Action::run, 0, ""},
        {{"--realtime-priority", "off", "--realtime-priority", "10"}, Action::run, 10, ""},
        {{"--realtime-priority", "100"}, Action::usageError, standard, needs},
        {{"--realtime-priority", "-1"}, Action::usageError, standard, needs},
        {{"--realtime-priority", "20x"}, Action::usageError, standard, needs},
        {{"--realtime-priority", ""}, Action::usageError, standard, needs},
        {{"--realtime-priority", "on"}, Action::usageError, standard, needs},
        {{"--realtime-priority"}, Action::usageError, standard, needs},
        {{"--realtime-priority="}, Action::usageError, standard, needs},
        {{"--realtime-priorityx", "1"}, Action::usageError, standard, "unknown option '--realtime-priorityx'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments.back());
        const CommandLine command = parse(c.arguments);
        EXPECT_EQ(command.action, c.action);
        EXPECT_EQ(command.options.realtimePriority, c.priority);
        EXPECT_EQ(command.error, c.error);
    }
}

}  // namespace
