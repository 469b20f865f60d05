#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "sensor/engineOptions.h"
#include "sensor/framePhase.h"
#include "sensor/runOutcome.h"

class DataContext;
class FrameFreshness;
class LatestFrame;
class Protocol;
class SendBeat;
class SerialLine;

// The run's reading side, on the thread that runs it: takes in the line a lead before each
// beat, finds the frames at the line's frame phase, hands the newest finite one to the sender
// (LatestFrame) and watches that the sensor keeps streaming (SensorWatch).
class FrameReader {
public:
    // `generation`: the configuration the run was made for; a newer one ends it.
    FrameReader(DataContext& context, const Protocol& protocol, LatestFrame& latest, const EngineOptions& options,
                std::uint64_t generation);

    // Reads until the run ends; empty when `controllerLost` stopped it.
    std::optional<RunOutcome> readUntilEnd(const SerialLine& line, SendBeat& beat,
                                           std::chrono::steady_clock::time_point started,
                                           const std::atomic<bool>& controllerLost);

    // Searches the bytes of one read at the run's frame phase; the newest frame found, if its
    // values are all finite, becomes the latest frame with the time its last byte arrived.
    // Says how many frames were found and whether the newest was taken.
    FramePhase::Found scanChunk(FramePhase& phase, FrameFreshness& freshness, const unsigned char* bytes, int length,
                                std::chrono::steady_clock::time_point at);

private:
    // One read of all the line holds, up to the buffer's size.
    ssize_t readOnce(const SerialLine& line, std::vector<unsigned char>& buffer) const;
    // Takes the frame the search left in frame_ when it found one whose values are finite.
    FramePhase::Found offer(FramePhase::Found found, const FrameFreshness& freshness);

    DataContext& context_;
    const Protocol& protocol_;
    LatestFrame& latest_;
    const EngineOptions& options_;
    const std::uint64_t generation_;
    // Where the search puts a frame it found.
    std::array<unsigned char, FramePhase::kMaxFrame> frame_{};
};
