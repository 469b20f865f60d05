#pragma once

#include <chrono>

// How the service shares its one thread and its places among clients: who is served first in
// a turn, and who gives up a place to a newcomer. Rules only, apart from any socket.

// What the rules look at, of one connection.
struct ConnectionShare {
    enum class Doing { draining, idle, reading, writing };
    Doing doing = Doing::idle;  // lingering after its last answer; between requests; in a request; taking an answer
    bool served = false;        // has had a whole request answered
    // Milliseconds its requests take to serve, recent ones weighing most.
    double costMs = 0.0;
    std::chrono::steady_clock::time_point since;  // when it began what it is doing
};

// The cost after a request that took `tookMs`, and after a turn spent waiting to be served:
// each turn waited makes a client count as cheaper, so that none waits for ever behind
// cheaper ones. The cheapest are served first, so a front end's call never waits behind
// another client's heavy ones.
double costAfterServing(double costMs, double tookMs);
double costAfterWaiting(double costMs);

// Whether `a` gives up its place before `b`. First a connection only being drained; then one
// with a request begun and not finished, or none begun though it never had one answered, the
// longest such first (a flood of bare connects or of dripping requests evicts itself), and of
// those that came together the last (a client first in a burst gets to send its call); then a
// client served before, between requests or taking an answer: of those the one whose requests
// cost the service most, so that a front end's cheap calls keep their place among heavy
// clients, and of equal cost the one waiting longest.
bool givesWayBefore(const ConnectionShare& a, const ConnectionShare& b);
