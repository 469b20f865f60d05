#include "core/daemon.h"

#include "core/acquisitionPass.h"
#include "core/console.h"
#include "core/scanDevice.h"
#include "service/xmlrpcserver.h"

int runDaemon(const DaemonOptions& options) {
    console::showValueLines(!options.quiet);
    // An ended feedback subscription is started again at the pace of the passes, also while
    // the engine streams and no pass comes.
    FeedbackOptions feedback = options.feedback;
    feedback.retryPauseUs = options.loop.passPauseUs;
    DataContext context(feedback);
    ScanDevice lister;

    // The service goes up before the loop, so a front end can configure the waiting daemon.
    XmlRpcServer service(options.servicePort, &context);
    if (service.setupSocket() != 0) {
        return -1;  // setupSocket has said why
    }
    service.RegisterXmlMethod();
    if (service.setupServer() != 0) {
        console::printLine("cannot set RPC Server");
        return -1;
    }

    AcquisitionPass acquisition(context, lister, options.engine);
    MainLoop loop(context, [&context] { context.loadData(); }, [&acquisition] { acquisition.run(); },
                  options.loop);
    loop.run();
    return 0;
}
