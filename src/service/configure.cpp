/*
 * Puts configurations into the context and ties the context to its state file at start-up. The
 * directory is claimed before anything is loaded from it, and the keeper is installed last. From
 * then on a front end's configuration goes through applyConfiguration to the context, and from
 * there to the keeper, which writes it.
 */
#include "service/configure.h"

#include "core/dataContext.h"
#include "core/stateFile.h"
#include "log/console.h"
#include "sensor/protocol.h"

void applyConfiguration(DataContext& context, const Configuration& configuration, ConfigurationSource source) {
    context.configure(configuration.controllerHost, protocolForType(configuration.typeCode), configuration.portName,
                      source);
    // A configuration that came from the state file is not handed on to be written back.
    if (source == ConfigurationSource::frontEnd) {
        context.keepConfiguration(configuration);
    }
}

bool takeUpAndKeep(DataContext& context, StateFile& file) {
    if (const Done claimed = file.claim(); !claimed) {
        console::printErrorLine("halvornd: " + claimed.error().text);
        return false;
    }
    StateFile::Loaded loaded = file.load();
    if (!loaded.warning.empty()) {
        console::printErrorLine("halvornd: " + loaded.warning);
    }
    if (loaded.configuration) {
        const Configuration& kept = loaded.configuration.value();
        applyConfiguration(context, kept, ConfigurationSource::stateFile);
        console::printLine("configuration taken up from " + console::escaped(file.path()) + " : RTSIHost: " +
                           console::escaped(kept.controllerHost) + " type: " + std::to_string(kept.typeCode) +
                           " portName: " + console::escaped(kept.portName));
    } else {
        console::printErrorLine("halvornd: " + loaded.configuration.error().text + "; waiting for a front end's set_config");
    }
    // The keeper holds a reference, so the file must outlive its use by the context. A failed
    // write is only printed: the configuration is already in force by then.
    context.setConfigurationKeeper([&file](const Configuration& configuration) {
        if (const Done kept = file.keep(configuration); !kept) {
            console::printErrorLine("halvornd: " + kept.error().text);
        }
    });
    return true;
}
