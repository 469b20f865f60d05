#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "rtsi/Rtsi.h"

class DataContext;
class Device;
class FramePhase;
class Protocol;
class SendBeat;

struct EngineOptions {
    int rtsiPort = 30004;
    useconds_t senderPeriodUs = 4000;  // one send cycle this often
    // The reading thread takes in the line between this long and a quarter of it before each
    // send (the kernel may batch its wake-up with others within that stretch).
    useconds_t drainLeadUs = 400;
    int maxFailedReads = 10;
    // A link that has taken nothing (its last package still unacknowledged) for this long
    // ends the run.
    int stallLimitMs = 2000;
    Rtsi::LinkTimings link;
    // A run that takes no frame for this long ends (0: never); the null protocol has no limit.
    useconds_t silenceLimitUs = 500000;
};

// Joins one serial sensor to the controller: a read loop that takes in the line every 4 ms and
// keeps the latest complete frame, and a sender thread that decodes it just after and sends it
// as "external_force_torque". Built per attempt; start() runs until reading has failed too often.
class ProtocolParse {
public:
    explicit ProtocolParse(DataContext* context, EngineOptions options = {});
    ~ProtocolParse();
    ProtocolParse(const ProtocolParse&) = delete;
    ProtocolParse& operator=(const ProtocolParse&) = delete;

    // Runs on devicePath, the device that the acquisition pass matched.
    // -1: the device could not be opened or set up, the controller link was not set up or was
    // lost, reading failed too often, or no frame came for the silence limit; 1: discarding
    // the line's pending data failed.
    int start(const std::string& devicePath);

    // Searches one full chunk at the run's frame phase; a frame found whose values are all
    // finite replaces the frame buffer under the engine lock. Returns whether a frame was taken.
    bool working(FramePhase& phase, const unsigned char* chunk, int length);
    void sendThreadFunction();
    // Decodes one frame, prints the values, puts them into the input recipe and sends it.
    void analysis(const unsigned char* frame);

private:
    int readLoop(int fd);
    // Whether this cycle's value may go out now; ends the run on a link that takes nothing.
    bool linkTakesValue();

    std::mutex mutex_;
    const Protocol* protocol_;
    std::unique_ptr<unsigned char[]> frameBuffer_;
    std::unique_ptr<Device> device_;
    DataContext* context_;
    std::atomic<bool> running_{true};
    std::atomic<bool> controllerLost_{false};
    std::shared_ptr<Rtsi::DataRecipe> inputRecipe_;
    std::unique_ptr<Rtsi> rtsi_;
    const EngineOptions options_;
    // Made for each run before its sender starts: when the reading thread takes in the line
    // and the sender sends.
    std::unique_ptr<SendBeat> beat_;
    // Sender thread only: when the link last had nothing unacknowledged.
    std::chrono::steady_clock::time_point lastDrained_;
};
