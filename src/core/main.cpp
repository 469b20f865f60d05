#include "core/daemon.h"

int main(int, char**) {
    return runDaemon(DaemonOptions{});
}
