#include "service/connectionShares.h"

namespace {

// How much a connection's newest request counts in its cost against the ones before.
constexpr double kNewestWeight = 0.5;

int rank(const ConnectionShare& share) {
    switch (share.doing) {
        case ConnectionShare::Doing::draining: return 0;
        case ConnectionShare::Doing::reading: return 1;
        case ConnectionShare::Doing::idle: return share.served ? 2 : 1;
        case ConnectionShare::Doing::writing: return 2;
    }
    return 2;
}

}  // namespace

double costAfterServing(double costMs, double tookMs) {
    return (1.0 - kNewestWeight) * costMs + kNewestWeight * tookMs;
}

double costAfterWaiting(double costMs) { return (1.0 - kNewestWeight) * costMs; }

bool givesWayBefore(const ConnectionShare& a, const ConnectionShare& b) {
    if (rank(a) != rank(b)) {
        return rank(a) < rank(b);
    }
    if (rank(a) >= 2 && a.costMs != b.costMs) {
        return a.costMs > b.costMs;
    }
    // Of equal times the later: a search from the front keeps the last it finds equal.
    return a.since <= b.since;
}
