/*
 * Collects events reported by the daemon's threads and turns them into one snapshot of counts,
 * rates, ages and state words. Event times are kept as microseconds since construction, with
 * kNever for what has not happened. A run is framed by runStarted and runEnded, and the link and
 * sensor marks set between them describe that run. State words are not stored: snapshot derives
 * them by comparing those times and flags with the current moment.
 */
#include "core/diagnostics.h"

#include <algorithm>
#include <chrono>

// startedUs_ calls monotonic_, so it must stay declared after it in the class: members are
// initialised in declaration order.
Diagnostics::Diagnostics(Clock monotonic, Clock wall)
    : monotonic_(std::move(monotonic)), wall_(std::move(wall)), startedUs_(monotonic_()) {}

std::int64_t Diagnostics::steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t Diagnostics::wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Diagnostics::passTook(std::uint64_t configurationGeneration) {
    passGeneration_ = static_cast<std::int64_t>(configurationGeneration);
}

// The old run's marks are cleared before runActive_ is set, so a reader that sees the run active
// does not take the last run's lost link for this one's. newestFrameUs_ is left alone; sensorState
// discounts it by its time.
void Diagnostics::runStarted() {
    linkUp_ = false;
    linkLost_ = false;
    sensorOpenedUs_ = kNever;
    ++engineRuns_;
    runActive_ = true;
}

void Diagnostics::runEnded(const std::string& reason, bool controllerSide) {
    RunEnd end = RunEnd::SensorSide;
    // A run whose link never came up counts as BeforeLink even when controllerSide is true, so
    // this test comes first.
    if (!linkUp_) {
        end = RunEnd::BeforeLink;
    } else if (linkLost_ || controllerSide) {
        end = RunEnd::LinkLost;
    }
    {
        std::lock_guard lock(endingsMutex_);
        // The texts name ports and hosts that a front end chooses: their number is bounded.
        const bool known = runEndings_.count(reason) != 0 || runEndings_.size() < kRunEndingTexts;
        // With 64 texts stored, a 65th distinct one is counted under kOtherEndings, while texts
        // already stored keep their own count.
        ++runEndings_[known ? reason : kOtherEndings];
    }
    // Set before runActive_ drops, so a reader that finds no run active reads this run's ending.
    lastEnd_ = end;
    runActive_ = false;
}

void Diagnostics::controllerLinkUp() {
    linkUp_ = true;
}

void Diagnostics::sensorOpened() {
    sensorOpenedUs_ = elapsedUs();
}

void Diagnostics::bytesRead(std::int64_t count) {
    if (count > 0) {
        bytes_.add(elapsedUs(), static_cast<std::uint32_t>(count));
        bytesTotal_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
    }
}

void Diagnostics::readFailed() {
    ++failedReads_;
}

void Diagnostics::framesFound(std::uint32_t count) {
    if (count == 0) {
        return;
    }
    const std::int64_t now = elapsedUs();
    frames_.add(now, count);
    framesTotal_.fetch_add(count, std::memory_order_relaxed);
    newestFrameUs_ = now;
}

void Diagnostics::framesPassedOver(std::uint64_t count) {
    framesPassedOver_ += count;
}

void Diagnostics::frameNotFinite() {
    ++framesNotFinite_;
}

void Diagnostics::valuesDecoded(const std::vector<double>& values) {
    std::lock_guard lock(valuesMutex_);
    newestValues_.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(values.size(), 6)));
}

void Diagnostics::sendAttempted(bool sent, const std::vector<double>& values) {
    if (!sent) {
        ++failedSends_;
        // Stays set until the next runStarted, even if a later send succeeds.
        linkLost_ = true;
        return;
    }
    // What went out: the decoded values; a protocol that decodes fewer leaves the recipe's
    // zeros in the rest.
    std::array<double, 6> six{};
    std::copy_n(values.begin(), std::min<std::size_t>(values.size(), 6), six.begin());
    recent_.add(wall_(), six);
    packagesSent_.add(elapsedUs());
    ++sentCount_;
}

void Diagnostics::feedbackReceived() {
    const std::int64_t now = elapsedUs();
    packagesReceived_.add(now);
    feedbackTotal_.fetch_add(1, std::memory_order_relaxed);
    newestFeedbackUs_ = now;
}

Diagnostics::FeedbackRun::FeedbackRun(Diagnostics& diagnostics) : diagnostics_(diagnostics) {
    // Stored before feedbackRuns_ rises, so a reader that sees a subscription running does not
    // measure from an earlier start.
    diagnostics_.feedbackStartedUs_ = diagnostics_.elapsedUs();
    diagnostics_.feedbackEverRan_ = true;
    ++diagnostics_.feedbackRuns_;
}

Diagnostics::FeedbackRun::~FeedbackRun() {
    --diagnostics_.feedbackRuns_;
}

std::int64_t Diagnostics::ageMs(std::int64_t now, std::int64_t then) {
    // kNever is INT64_MIN, so it is tested before the subtraction, which could overflow. A writer
    // may store a time just after the reader took now; the clamp makes that age 0 instead of
    // negative.
    return then == kNever ? -1 : std::max<std::int64_t>(0, now - then) / 1000;
}

std::string Diagnostics::sensorState(std::int64_t now) const {
    if (!runActive_) {
        return lastEnd_ == RunEnd::SensorSide ? "failed" : "idle";
    }
    const std::int64_t opened = sensorOpenedUs_;
    if (opened == kNever) {
        return "opening";  // the engine sets up its controller link, then opens the device
    }
    const std::int64_t newest = newestFrameUs_;
    // A frame from before the device opened belongs to an earlier run. With opened at 5000000 and
    // newest at 4900000, the state is opening up to 5200000 and silent after that.
    if (newest != kNever && newest >= opened) {
        return now - newest <= kSilentAfterUs ? "streaming" : "silent";
    }
    return now - opened <= kSilentAfterUs ? "opening" : "silent";
}

std::string Diagnostics::controllerInputState() const {
    if (runActive_) {
        // linkUp_ stays true after a failed send, so linkLost_ is asked first.
        return linkLost_ ? "lost" : linkUp_ ? "up" : "connecting";
    }
    switch (lastEnd_.load()) {
        case RunEnd::None: return "idle";
        case RunEnd::BeforeLink: return "failed";
        case RunEnd::LinkLost: return "lost";
        case RunEnd::SensorSide: return "closed";
    }
    return "idle";
}

std::string Diagnostics::feedbackState(std::int64_t now) const {
    if (feedbackRuns_ <= 0) {
        return feedbackEverRan_ ? "ended" : "idle";
    }
    const std::int64_t started = feedbackStartedUs_;
    const std::int64_t newest = newestFeedbackUs_;
    if (newest != kNever && newest >= started) {
        return now - newest <= kSilentAfterUs ? "receiving" : "silent";
    }
    return now - started <= kSilentAfterUs ? "connecting" : "silent";
}

DiagnosticsSnapshot Diagnostics::snapshot() const {
    const std::int64_t now = elapsedUs();
    DiagnosticsSnapshot s;
    s.uptimeS = static_cast<double>(now) / 1e6;

    s.sensorState = sensorState(now);
    const std::int64_t opened = sensorOpenedUs_;
    const std::int64_t newest = newestFrameUs_;
    // Stays true when sensorState has turned to silent, which tells a device that never delivered
    // from one that stopped.
    s.waitingForFirstFrame = runActive_ && opened != kNever && (newest == kNever || newest < opened);
    s.framesPerS = frames_.perSecond(now);
    s.bytesPerS = bytes_.perSecond(now);
    s.frames = framesTotal_;
    s.bytesRead = bytesTotal_;
    s.framesPassedOver = framesPassedOver_;
    s.framesNotFinite = framesNotFinite_;
    s.failedReads = failedReads_;
    s.newestFrameAgeMs = ageMs(now, newestFrameUs_);
    {
        std::lock_guard lock(valuesMutex_);
        s.newestValues = newestValues_;
    }

    s.controllerInputState = controllerInputState();
    s.packagesSentPerS = packagesSent_.perSecond(now);
    s.packagesSent = sentCount_;
    s.failedSends = failedSends_;

    s.feedbackState = feedbackState(now);
    s.packagesReceivedPerS = packagesReceived_.perSecond(now);
    s.packagesReceived = feedbackTotal_;
    s.newestFeedbackAgeMs = ageMs(now, newestFeedbackUs_);

    s.engineRuns = engineRuns_;
    s.passGeneration = passGeneration_;
    {
        std::lock_guard lock(endingsMutex_);
        s.runEndings = runEndings_;
    }
    return s;
}
