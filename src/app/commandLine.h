#pragma once

#include <string>

#include "app/daemon.h"

// What halvornd's command line asks for. Without arguments it runs with the defaults, as a
// front end has always known it.
struct CommandLine {
    enum class Action { run, help, version, usageError };
    Action action = Action::run;
    DaemonOptions options;
    std::string error;  // for usageError: what was wrong, one line without a newline
};

// Reads the arguments from left to right; the first --help or --version decides, the first
// argument it does not know is a usage error.
CommandLine parseCommandLine(int argc, const char* const* argv);

std::string helpText();     // ends in a newline
std::string usageLine();    // "usage: halvornd [--quiet] [--state-dir DIR] ... [--version]"
std::string versionLine();  // "halvornd 1.0.0"
