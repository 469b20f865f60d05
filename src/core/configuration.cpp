#include "core/configuration.h"

#include "core/dataContext.h"
#include "sensor/protocol.h"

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

void applyConfiguration(DataContext& context, const Configuration& configuration, ConfigurationSource source) {
    context.setRtsiHost(configuration.controllerHost);
    context.setProtocol(protocolForType(configuration.typeCode));
    context.setPortName(configuration.portName);
    context.setConfigurationSource(source);
    context.setIsConfigured(true);
    if (source == ConfigurationSource::frontEnd) {
        context.keepConfiguration(configuration);
    }
}
