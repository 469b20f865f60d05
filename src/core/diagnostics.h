#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/rateCounter.h"
#include "core/recentValues.h"

// A copy of the daemon's figures at one moment, for the front end. Each figure carries its
// unit in its name; ages are -1 while there is nothing to be old.
struct DiagnosticsSnapshot {
    double uptimeS = 0;

    std::string sensorState;  // idle, opening, streaming, silent, failed
    bool waitingForFirstFrame = false;  // the run's device is open and nothing is sent yet
    std::uint32_t framesPerS = 0;
    std::uint32_t bytesPerS = 0;
    std::uint64_t frames = 0;     // since start, as framesPerS counts them
    std::uint64_t bytesRead = 0;  // since start
    std::uint64_t framesPassedOver = 0;
    std::uint64_t framesNotFinite = 0;
    std::uint64_t failedReads = 0;
    std::int64_t newestFrameAgeMs = -1;
    std::vector<double> newestValues;  // the six values last decoded; empty before the first

    std::string controllerInputState;  // idle, connecting, up, lost, failed, closed
    std::uint32_t packagesSentPerS = 0;
    std::uint64_t packagesSent = 0;
    std::uint64_t failedSends = 0;

    std::string feedbackState;  // idle, connecting, receiving, silent, ended
    std::uint32_t packagesReceivedPerS = 0;
    std::uint64_t packagesReceived = 0;  // since start
    std::int64_t newestFeedbackAgeMs = -1;

    std::uint64_t engineRuns = 0;
    // The configuration generation (DataContext) the newest pass ran with, so its run's; -1
    // before the first pass. A front end tells by it when a configuration it set is in force.
    std::int64_t passGeneration = -1;
    std::map<std::string, std::uint64_t> runEndings;  // status text a run ended with: how often
};

// The running daemon's counters and states, written by the read loop, the sender thread, the
// feedback subscription and the acquisition pass, and read by the service. Writers never wait
// for a reader beyond a copy of six values: counters and times are atomics, rates are
// lock-free buckets, and states are worked out from times when the snapshot is taken.
class Diagnostics {
public:
    using Clock = std::function<std::int64_t()>;  // microseconds

    // A sensor or feedback link with nothing new for this long is reported silent: 50
    // packages' time at 250 a second, and well before an engine gives up on a silent sensor,
    // so a front end sees the state while the run still stands.
    static constexpr std::int64_t kSilentAfterUs = 200000;
    // Distinct texts counted in run_endings; endings beyond are counted under kOtherEndings.
    static constexpr std::size_t kRunEndingTexts = 64;
    static constexpr const char* kOtherEndings = "(other endings)";

    // monotonic: for rates and ages; wall: the time stamps of recorded packages.
    explicit Diagnostics(Clock monotonic = steadyMicros, Clock wall = wallMicros);
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Acquisition pass: it runs with the configuration of this generation; an engine is built /
    // its run has ended, for this reason (counted by its text), on the controller link's side
    // or not.
    void passTook(std::uint64_t configurationGeneration);
    void runStarted();
    void runEnded(const std::string& reason, bool controllerSide);

    // Engine: its controller link is set up; the sensor is open and its read loop runs.
    void controllerLinkUp();
    void sensorOpened();
    void bytesRead(std::int64_t count);
    void readFailed();
    // Whole frames found in what one read brought (the newest is taken unless not finite).
    void framesFound(std::uint32_t count = 1);
    void framesPassedOver(std::uint64_t count);
    // A frame found that held NaN or an infinity, and so was not taken.
    void frameNotFinite();

    // Sender: values decoded from the frame; the package with them went out, or did not.
    void valuesDecoded(const std::vector<double>& values);
    void sendAttempted(bool sent, const std::vector<double>& values);

    // Feedback subscription: one data package of the subscribed recipe stored.
    void feedbackReceived();
    // Marks a feedback subscription as running for the guard's lifetime.
    class FeedbackRun {
    public:
        explicit FeedbackRun(Diagnostics& diagnostics);
        ~FeedbackRun();
        FeedbackRun(const FeedbackRun&) = delete;
        FeedbackRun& operator=(const FeedbackRun&) = delete;

    private:
        Diagnostics& diagnostics_;
    };
    FeedbackRun feedbackRun() { return FeedbackRun(*this); }

    DiagnosticsSnapshot snapshot() const;
    // Packages sent to the controller since start: a pass whose run moved it on streamed.
    std::uint64_t packagesSent() const { return sentCount_; }
    const RecentValues& recentValues() const { return recent_; }

    static std::int64_t steadyMicros();
    static std::int64_t wallMicros();

private:
    enum class RunEnd { None, BeforeLink, SensorSide, LinkLost };

    std::string sensorState(std::int64_t now) const;
    std::string controllerInputState() const;
    std::string feedbackState(std::int64_t now) const;
    std::int64_t elapsedUs() const { return monotonic_() - startedUs_; }
    static std::int64_t ageMs(std::int64_t now, std::int64_t then);
    static constexpr std::int64_t kNever = INT64_MIN;

    const Clock monotonic_;
    const Clock wall_;
    const std::int64_t startedUs_;

    // Engine run: these describe the current run, or the last one once it has ended.
    std::atomic<bool> runActive_{false};
    std::atomic<bool> linkUp_{false};
    std::atomic<bool> linkLost_{false};
    std::atomic<std::int64_t> sensorOpenedUs_{kNever};  // times: since construction
    std::atomic<RunEnd> lastEnd_{RunEnd::None};
    std::atomic<std::uint64_t> engineRuns_{0};
    std::atomic<std::int64_t> passGeneration_{-1};

    RateCounter frames_;
    RateCounter bytes_;
    RateCounter packagesSent_;
    RateCounter packagesReceived_;
    std::atomic<std::int64_t> newestFrameUs_{kNever};
    // Since start: a rate of scrapes far apart needs counts, not the last second's.
    std::atomic<std::uint64_t> framesTotal_{0};
    std::atomic<std::uint64_t> bytesTotal_{0};
    std::atomic<std::uint64_t> feedbackTotal_{0};
    std::atomic<std::uint64_t> framesPassedOver_{0};
    std::atomic<std::uint64_t> framesNotFinite_{0};
    std::atomic<std::uint64_t> failedReads_{0};
    std::atomic<std::uint64_t> sentCount_{0};
    std::atomic<std::uint64_t> failedSends_{0};

    std::atomic<int> feedbackRuns_{0};  // running now; one at a time, counted to be safe
    std::atomic<bool> feedbackEverRan_{false};
    std::atomic<std::int64_t> feedbackStartedUs_{kNever};
    std::atomic<std::int64_t> newestFeedbackUs_{kNever};

    mutable std::mutex valuesMutex_;  // the six newest values only
    std::vector<double> newestValues_;

    mutable std::mutex endingsMutex_;  // once per run, never on the sender's or read loop's path
    std::map<std::string, std::uint64_t> runEndings_;

    RecentValues recent_;
};
