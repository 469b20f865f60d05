#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "rtsi/rtsi.h"
#include "sensor/framePhase.h"
#include "sensor/runOutcome.h"

class DataContext;
struct ConfigurationInForce;
class Device;
class FrameFreshness;
class Protocol;
class SendBeat;
class ThreadPriority;

struct EngineOptions {
    int rtsiPort = 30004;
    useconds_t senderPeriodUs = 4000;  // one send cycle this often
    // The reading thread takes in the line between this long and a quarter of it before each
    // send (the kernel may batch its wake-up with others within that stretch).
    useconds_t drainLeadUs = 400;
    // A frame that ends where the line falls quiet for this long is whole (FramePhase): longer
    // than four bytes take at the slowest line rate, and than a USB adapter's latency timer in
    // low-latency mode.
    useconds_t quietGapUs = 2500;
    // How long a frame may go on being sent (FrameFreshness): a frozen value must not pass for a
    // steady force.
    int freshForMs = 100;
    // A link that has acknowledged nothing for this long while values wait ends the run, and its
    // connection is reset so nothing queued is ever delivered. The controller's kernel
    // acknowledges within a round trip and a delayed acknowledgement (40 ms) whatever its
    // program does, and this comes before the kernel's first retransmission (200 ms at the
    // earliest), which would bring values of the cut late.
    int stallLimitMs = 150;
    Rtsi::LinkTimings link;
    // A run whose line brings no byte for this long once it has streamed ends (0: never); so
    // does one without a frame for six times this long, or twelve while a slow sensor locks
    // on (SensorWatch). The null protocol has no limit.
    useconds_t silenceLimitUs = 500000;
    // Nothing is handed to the kernel while the oldest value in flight has gone
    // unacknowledged for longer: after that it would reach the controller late.
    int inFlightAgeLimitMs = 100;
    // Tests only: asked before each read of the line; true makes that read fail as a broken
    // line's does (EIO) without reading.
    std::function<bool()> failRead;
    // Where the reading and the sending thread of a run take their real-time priority; null:
    // they run as the process was started.
    ThreadPriority* priority = nullptr;
};

// Joins one serial sensor to the controller: a read loop that takes in the line every 4 ms and
// keeps the latest complete frame, and a sender thread that decodes it just after and sends it
// as "external_force_torque". Built per attempt; start() runs until the run ends (RunOutcome).
class ProtocolParse {
public:
    // The context's configuration as it stands, field by field.
    explicit ProtocolParse(DataContext* context, EngineOptions options = {});
    // The configuration the pass took in one step; a newer one ends the run at the next beat.
    ProtocolParse(DataContext* context, const ConfigurationInForce& configuration, EngineOptions options = {});
    ~ProtocolParse();
    ProtocolParse(const ProtocolParse&) = delete;
    ProtocolParse& operator=(const ProtocolParse&) = delete;

    // Runs on devicePath, the configured device, until the run ends; the status message then
    // says why (unless only a printed line does, RunOutcome). -1: the device could not be
    // opened or set up, the controller link was not set up or was lost, a read failed, or no
    // frame came in time; 1: discarding the line's pending data failed.
    int start(const std::string& devicePath);
    // Why the run that start() ran ended; empty before.
    const std::optional<RunOutcome>& outcome() const { return outcome_; }

    // Searches the bytes of one read at the run's frame phase; the newest frame found, if its
    // values are all finite, replaces the frame buffer under the engine lock with the time its
    // last byte arrived. Says how many frames were found and whether the newest was taken.
    FramePhase::Found working(FramePhase& phase, FrameFreshness& freshness, const unsigned char* bytes, int length,
                              std::chrono::steady_clock::time_point at);
    void sendThreadFunction();
    // Decodes one frame, prints the values, puts them into the input recipe and sends it.
    void analysis(const unsigned char* frame);

private:
    void setUpLink(const std::string& rtsiHost);
    RunOutcome run(const std::string& devicePath);
    RunOutcome readLoop(int fd);
    // One read of all the line holds, up to the buffer's size.
    ssize_t readLine(int fd, std::vector<unsigned char>& buffer) const;
    // Takes the frame the search left in frame_ when it found one whose values are finite.
    FramePhase::Found offer(FramePhase::Found found, const FrameFreshness& freshness);
    // Whether this cycle's value may go out now; ends the run on a link that takes nothing.
    bool linkTakesValue();
    // A value has been handed to the kernel.
    void sentAt(std::chrono::steady_clock::time_point when);

    std::mutex mutex_;
    const Protocol* protocol_;
    std::unique_ptr<unsigned char[]> frameBuffer_;
    std::unique_ptr<Device> device_;
    DataContext* context_;
    const std::uint64_t configurationGeneration_;
    std::atomic<bool> running_{true};
    std::atomic<bool> controllerLost_{false};
    std::shared_ptr<Rtsi::DataRecipe> inputRecipe_;
    std::unique_ptr<Rtsi> rtsi_;
    const EngineOptions options_;
    // Made for each run before its sender starts: when the reading thread takes in the line
    // and the sender sends.
    std::unique_ptr<SendBeat> beat_;
    // Why the set-up of the controller link failed; why the run ended.
    std::optional<RunOutcome> setupFailure_;
    std::optional<RunOutcome> outcome_;
    // Guarded by mutex_: whether the frame buffer holds a frame of the sensor yet, the earliest
    // its last byte can have arrived, and how long it may be sent.
    bool frameTaken_ = false;
    std::chrono::steady_clock::time_point frameArrivedAfter_{};
    std::chrono::steady_clock::duration frameFreshFor_{};
    // Read loop only: where the search puts a frame it found.
    std::array<unsigned char, FramePhase::kMaxFrame> frame_{};
    // Sender thread only: how far the controller has acknowledged the stream and when that
    // last moved on, and the values in flight (where each ends in the stream, when it went).
    struct InFlight {
        std::uint64_t end;
        std::chrono::steady_clock::time_point sentAt;
    };
    std::uint64_t acknowledged_ = 0;
    std::chrono::steady_clock::time_point lastProgress_;
    std::deque<InFlight> inFlight_;
};
