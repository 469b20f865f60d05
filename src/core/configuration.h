#pragma once

#include <string>

class DataContext;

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

// Stores a configuration as set_config does: host, protocol and port first, the configured
// flag last, so whoever sees the flag also sees the rest. A front end's configuration is then
// handed to the context's keeper (the state file), on the caller's thread.
void applyConfiguration(DataContext& context, const Configuration& configuration, ConfigurationSource source);
