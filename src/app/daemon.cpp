#include "app/daemon.h"

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <optional>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "app/acquisitionPass.h"
#include "app/supervision.h"
#include "core/scanDevice.h"
#include "core/stateFile.h"
#include "log/console.h"
#include "log/linePriority.h"
#include "sensor/protocol.h"
#include "service/configure.h"
#include "service/xmlRpcServer.h"

namespace {

// A supervisor stops the daemon with a signal and reads how it ended: the process ends by
// that signal, with no handler of its own (and none inherited as ignored). A client that goes
// away in mid-answer must not end it, so SIGPIPE is ignored and sends report EPIPE instead.
void setSignalDispositions() {
    for (const int ending : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        std::signal(ending, SIG_DFL);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

// Started with standard input, output or error closed, the daemon would hand that number to
// its first socket and print its diagnostics into it: each closed one is held open on
// /dev/null instead (open takes the lowest free number).
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened > 2) {
                ::close(opened);
            }
        }
    }
}

}  // namespace

int runDaemon(const DaemonOptions& options) {
    holdStandardDescriptors();
    setSignalDispositions();
    // Before any other thread starts, so that each takes on the main thread's normal priority.
    nameThisThread("halvornd");
    ThreadPriority priority(options.realtimePriority, console::printErrorLine);
    priority.startNormal();
    EngineOptions engine = options.engine;
    engine.priority = &priority;
    // Every block past this size (a large answer of the service) is mapped on its own and
    // given back to the system when freed; by default the threshold grows with each such block
    // freed, and the memory then stays with the process.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    console::showValueLines(!options.quiet);
    linePriority::enable(options.logPriorities || linePriority::standardOutputIsJournal());
    // An ended feedback subscription is started again by its own thread, also while the engine
    // streams and no pass comes: at the pace of the passes, but no more than once a second.
    FeedbackOptions feedback = options.feedback;
    feedback.retryPauseUs = std::max(options.loop.passPeriodUs, feedback.dropRetryUs);
    DataContext context(feedback);
    context.liveness().configure(options.liveness);
    // The null type runs no engine: then the feedback's link is what the status tells of.
    context.feedback().setReadsNoSensor([&context] {
        const Protocol* protocol = context.getProtocol();
        return protocol != nullptr && protocol->getType() == -1;
    });
    ScanDevice lister;
    // A kept configuration is in force before the service can take another one.
    std::optional<StateFile> stateFile;
    if (!options.stateDir.empty() && !takeUpAndKeep(context, stateFile.emplace(options.stateDir))) {
        return 1;  // another daemon keeps its configuration there; it has been said
    }

    // The service goes up before the loop, so a front end can configure the waiting daemon.
    ServiceOptions serviceOptions = options.service;
    serviceOptions.onProgress = [&context] { context.liveness().beat(WatchedThread::service); };
    XmlRpcServer service(options.servicePort, &context, serviceOptions, options.allowedHosts);
    if (const Done bound = service.bindSocket(); !bound) {
        console::printLine(bound.error().text);
        return -1;
    }
    service.registerMethods();
    if (const Done started = service.startServing(); !started) {
        console::printErrorLine(started.error().text);
        console::printLine("cannot set RPC Server");
        return -1;
    }

    // Under systemd: ready once the service listens, its status, and the watchdog's keep-alive.
    Supervision supervision(context);
    supervision.start();

    AcquisitionPass acquisition(context, lister, engine);
    MainLoop loop(context, [&context] { context.loadData(); }, [&acquisition] { acquisition.run(); },
                  options.loop);
    loop.run();
    return 0;
}
