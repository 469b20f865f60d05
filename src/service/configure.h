#pragma once

#include "core/configuration.h"

class DataContext;
class StateFile;

// Stores a configuration as set_config does: host, protocol and port in one step, so whoever
// reads the configuration reads one call's values. A front end's configuration is then
// handed to the context's keeper (the state file), on the caller's thread.
void applyConfiguration(DataContext& context, const Configuration& configuration, ConfigurationSource source);

// With a state directory: takes it for this process, takes up the configuration kept there
// (or says on standard error why not) and keeps every configuration a front end sets from
// then on. Called at start-up, before the service runs, so no front end can configure the
// daemon meanwhile. False, with one line on standard error, when another daemon has the
// directory: the process then does not start.
bool takeUpAndKeep(DataContext& context, StateFile& file);
