#pragma once

#include <string>
#include <utility>

#include "log/console.h"

// Why a run of the engine ended, as a value: the engine says what happened, and the end of the
// run reports it in one place (status message, diagnostics).
struct RunOutcome {
    enum class Reason {
        controllerUnreachable,  // "Connect fail"
        versionRefused,         // "Version check fail", also a handshake that timed out
        inputRefused,           // the controller does not take "external_force_torque"
        controllerLost,         // closed, reset or stalled while streaming or setting up
        deviceNotOpened,        // "Error opening : ..."
        notASerialLine,         // the path is no terminal: a file, a fifo, another device
        lineNotSetUp,           // the terminal refused the line settings
        flushFailed,            // discarding the line's pending data failed
        readsFailed,            // a read failed (or the device hung up)
        sensorSilent,           // no byte in time (SensorWatch)
        noFrames,               // bytes in time, but no frame of the configured type
        reconfigured,           // a new configuration came: the next pass runs it at once
    };

    Reason reason;
    // What happened, in the words of the status message.
    std::string text;
    // Whether the status message shows it: every failure does; a run ended for a new
    // configuration leaves the status to the pass that runs it.
    bool shownInStatus = true;

    static RunOutcome of(Reason reason, std::string text) { return {reason, std::move(text), true}; }
    static RunOutcome printedOnly(Reason reason, std::string text) { return {reason, std::move(text), false}; }
    // A failure whose text is also the line the log shows.
    static RunOutcome printed(Reason reason, const std::string& text) {
        console::printLine(text);
        return of(reason, text);
    }

    // The controller link's doing, whether or not a send had failed yet.
    bool controllerSide() const {
        return reason == Reason::controllerUnreachable || reason == Reason::versionRefused ||
               reason == Reason::inputRefused || reason == Reason::controllerLost;
    }
};
