#include "sensor/frameReader.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/dataContext.h"
#include "log/console.h"
#include "sensor/finiteValues.h"
#include "sensor/frameFreshness.h"
#include "sensor/latestFrame.h"
#include "sensor/protocol.h"
#include "sensor/sendBeat.h"
#include "sensor/sensorWatch.h"
#include "sensor/serialLine.h"
#include "sensor/threadTiming.h"

FrameReader::FrameReader(DataContext& context, const Protocol& protocol, LatestFrame& latest,
                         const EngineOptions& options, std::uint64_t generation)
    : context_(context), protocol_(protocol), latest_(latest), options_(options), generation_(generation) {}

std::optional<RunOutcome> FrameReader::readUntilEnd(const SerialLine& line, SendBeat& sendBeat,
                                                    std::chrono::steady_clock::time_point started,
                                                    const std::atomic<bool>& controllerLost) {
    // About a page: a backlog (a reading thread held up) comes in with a few calls.
    std::vector<unsigned char> buffer(4096);
    FramePhase phase(protocol_.frameMark());
    FrameFreshness freshness(started, std::chrono::milliseconds(options_.freshForMs));
    const auto quietGap = std::chrono::microseconds(options_.quietGapUs);
    // The null protocol has no frames to wait for.
    const bool watchSilence = protocol_.getBuffSize() > 0 && options_.silenceLimitUs > 0;
    SensorWatch watch(started, std::chrono::microseconds(options_.silenceLimitUs));
    std::uint64_t beat = 0;
    auto lastBytes = started;
    std::optional<RunOutcome> ending;
    while (!controllerLost && !ending) {
        // One look at the line per send cycle, just before the sender sends.
        beat = sendBeat.after(beat, std::chrono::steady_clock::now());
        sleepUntil(sendBeat.drainAt(beat));
        if (context_.configurationGeneration() != generation_) {
            // A front end changed the configuration: the run it asked for starts now, not when
            // this one fails (which, with a healthy sensor, it never would).
            console::printLine("Configuration changed");
            ending = RunOutcome::printedOnly(RunOutcome::Reason::reconfigured, "Configuration changed");
            break;
        }
        const auto drainedAt = std::chrono::steady_clock::now();
        const std::uint64_t marksBefore = phase.passedOver();
        int framesFound = 0;
        bool bytesCame = false;
        // Every byte waiting, in one read per buffer full.
        for (;;) {
            const ssize_t result = readOnce(line, buffer);
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;  // nothing waiting
            }
            if (result <= 0) {
                // A read returns 0 only once the device has hung up (an unplugged adapter), and
                // a failed read on a serial line does not come good by itself: the run ends at
                // once, so the next pass opens the line anew rather than streaming nothing.
                const std::string error = result < 0 ? std::strerror(errno) : "device hung up";
                context_.diagnostics().readFailed();
                console::printLine("Error from read: " + std::to_string(result) + ": " + error);
                ending = RunOutcome::of(RunOutcome::Reason::readsFailed, "Error from read: " + std::to_string(result));
                break;
            }
            bytesCame = true;
            context_.diagnostics().bytesRead(result);
            framesFound += scanChunk(phase, freshness, buffer.data(), static_cast<int>(result), drainedAt).frames;
            if (static_cast<std::size_t>(result) < buffer.size()) {
                break;  // the read took all that was waiting
            }
        }
        if (ending) {
            break;
        }
        if (bytesCame) {
            phase.lineDrained();
            lastBytes = drainedAt;
        } else {
            freshness.looked(phase.position(), drainedAt);  // nothing had come by now
            if (drainedAt - lastBytes >= quietGap) {
                framesFound += offer(phase.lineQuiet(frame_.data()), freshness).frames;
            }
        }
        sendBeat.drained(beat);
        context_.liveness().beat(WatchedThread::main, drainedAt);
        // What the line brought counts from when it was taken in, so a reading thread that was
        // held up counts the frames that waited for it.
        if (bytesCame) {
            watch.bytesArrived(drainedAt);
        }
        if (phase.passedOver() != marksBefore || framesFound > 0) {
            watch.markSeen(drainedAt);
            freshness.marksArrived(drainedAt);
        }
        if (framesFound > 0) {
            if (!watch.streaming()) {
                // Values flow: the reason an earlier attempt failed no longer stands, and a run
                // that streams is news in the log whatever the last pass said.
                context_.setMessage("Configuration is complete");
                console::attemptChanged();
            }
            watch.frameTaken(drainedAt);
        }
        const SensorWatch::Verdict verdict =
            watchSilence ? watch.verdict(std::chrono::steady_clock::now()) : SensorWatch::Verdict::waiting;
        if (verdict == SensorWatch::Verdict::silent) {
            ending = RunOutcome::printed(RunOutcome::Reason::sensorSilent, "No frame from the sensor for " +
                                                                               std::to_string(options_.silenceLimitUs / 1000) + " ms");
        } else if (verdict == SensorWatch::Verdict::noFrames) {
            ending = RunOutcome::printed(RunOutcome::Reason::noFrames, std::string("Bytes from the sensor but no ") +
                                                                           protocol_.name() +
                                                                           " frame: check the sensor type and line speed");
        }
    }
    return ending;
}

ssize_t FrameReader::readOnce(const SerialLine& line, std::vector<unsigned char>& buffer) const {
    if (options_.failRead && options_.failRead()) {
        errno = EIO;
        return -1;
    }
    return line.read(buffer.data(), buffer.size());
}

FramePhase::Found FrameReader::scanChunk(FramePhase& phase, FrameFreshness& freshness, const unsigned char* bytes,
                                         int length, std::chrono::steady_clock::time_point at) {
    // The search runs outside the lock; the lock covers only the copy the sender reads.
    const std::uint64_t passedOverBefore = phase.passedOver();
    const FramePhase::Found found = phase.scan(frame_.data(), bytes, length);
    freshness.looked(phase.position(), at);
    context_.diagnostics().framesPassedOver(phase.passedOver() - passedOverBefore);
    return offer(found, freshness);
}

FramePhase::Found FrameReader::offer(FramePhase::Found found, const FrameFreshness& freshness) {
    context_.diagnostics().framesFound(static_cast<std::uint32_t>(found.frames));
    if (!found.taken) {
        return found;
    }
    if (!decodesFinite(protocol_, frame_.data())) {
        context_.diagnostics().frameNotFinite();  // the frame before stays, as with no frame
        found.taken = false;
        return found;
    }
    latest_.put(frame_.data(), freshness.arrivedAfter(found.end), freshness.freshFor());
    return found;
}
