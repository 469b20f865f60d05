#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/result.h"
#include "rtsi/rtsi.h"
#include "sensor/runOutcome.h"

// How the connection stands just before a value would go out (LinkPolicy decides from it).
struct LinkReading {
    int unacknowledged = 0;  // bytes handed to the kernel not yet acknowledged; -1: no socket
    int unsent = 0;          // of those, bytes not yet sent; -1: no socket
    // A closed or reset connection keeps its last bytes counted as unacknowledged: asked of the
    // connection itself only then.
    bool closed = false;
    std::uint64_t bytesSent = 0;  // handed to the kernel on this connection so far
};

// The run's connection to the controller: the handshake that makes "external_force_torque"
// the engine's to write, then one value after another into it.
class ControllerLink {
public:
    explicit ControllerLink(const Rtsi::LinkTimings& timings);

    // Connects, checks the protocol version, subscribes the input and starts the stream; the
    // run's outcome when any step fails (printed already). `whileLookingUp` is called
    // meanwhile while a host name is looked up.
    Result<void, RunOutcome> handshake(const std::string& host, int port, std::function<void()> whileLookingUp);

    // Puts the first six values into the input recipe.
    void putValues(const std::vector<double>& values);
    enum class Sent { yes, no, linkBroken };
    // Sends the input recipe as it stands; linkBroken when the controller closed or broke
    // the connection, which never comes back by itself.
    Sent send();
    LinkReading reading();
    std::uint64_t bytesSent() const { return rtsi_.bytesSent(); }
    // Makes the close reset the connection, so that nothing still queued is delivered later.
    void dropUnsentOnClose() { rtsi_.dropUnsentOnClose(); }

private:
    Rtsi rtsi_;
    std::shared_ptr<Rtsi::DataRecipe> inputRecipe_;
};
