/*
 * Turns a configuration source into static text; a value outside the enumeration also comes out as
 * "none".
 */
#include "core/configuration.h"

const char* sourceName(ConfigurationSource source) {
    switch (source) {
    case ConfigurationSource::frontEnd:
        return "front_end";
    case ConfigurationSource::stateFile:
        return "state_file";
    case ConfigurationSource::none:
        break;
    }
    return "none";
}
