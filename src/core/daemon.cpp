#include "core/daemon.h"

int runDaemon(const DaemonOptions& options) {
    DataContext context(options.feedback);
    MainLoop loop(context, [] {}, [] {}, options.loop);
    loop.run();
    return 0;
}
