#include "core/daemon.h"

#include <iostream>

#include "service/xmlrpcserver.h"

int runDaemon(const DaemonOptions& options) {
    DataContext context(options.feedback);

    // The service goes up before the loop, so a front end can configure the waiting daemon.
    XmlRpcServer service(options.servicePort, &context);
    if (service.setupSocket() != 0) {
        return -1;  // setupSocket has said why
    }
    service.RegisterXmlMethod();
    if (service.setupServer() != 0) {
        std::cout << "cannot set RPC Server" << std::endl;
        return -1;
    }

    MainLoop loop(context, [] {}, [] {}, options.loop);
    loop.run();
    return 0;
}
