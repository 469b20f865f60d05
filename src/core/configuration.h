#pragma once

#include <string>

// The three values of set_config, as the front end sent them.
struct Configuration {
    int typeCode = 0;
    std::string controllerHost;
    std::string portName;  // without "/dev/", e.g. ttyUSB0 or serial/by-id/...

    bool operator==(const Configuration&) const = default;
};

// Where the configuration in force came from.
enum class ConfigurationSource { none, frontEnd, stateFile };

// "none", "front_end", "state_file": as get_diagnostics shows it.
const char* sourceName(ConfigurationSource source);
