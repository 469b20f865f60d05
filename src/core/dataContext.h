#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/configuration.h"
#include "core/diagnostics.h"
#include "core/feedbackSubscription.h"
#include "core/liveness.h"

class Protocol;

// The configuration in force, as one value: what a pass runs with, whatever set_config does
// meanwhile.
struct ConfigurationInForce {
    std::string rtsiHost;
    const Protocol* protocol = nullptr;
    std::string portPath;  // "/dev/" followed by the configured name
    ConfigurationSource source = ConfigurationSource::none;
    std::uint64_t generation = 0;
};

// The daemon's one shared state: configuration, status message for the front end and the
// controller's latest feedback. One lock guards every field; each accessor copies one whole
// field in or out under it and does nothing else there.
class DataContext {
public:
    explicit DataContext(FeedbackOptions feedback = {});
    ~DataContext();
    DataContext(const DataContext&) = delete;
    DataContext& operator=(const DataContext&) = delete;

    std::string getMessage() const;
    void setMessage(const std::string& message);

    // The full device path: "/dev/" followed by the configured name.
    std::string getPortName() const;
    void setPortName(const std::string& name);

    std::string getRtsiHost() const;
    void setRtsiHost(const std::string& host);

    bool isConfigured() const;
    // Setting it true commits the host, protocol and port stored before it: when they differ
    // from the last committed ones, the configuration's generation moves on.
    void setIsConfigured(bool configured);

    // Host, protocol and device name stored and committed in one step, with where they came
    // from, as set_config stores them.
    void configure(const std::string& rtsiHost, const Protocol* protocol, const std::string& portName,
                   ConfigurationSource source);
    // The configuration in force, read in one step; none before the first.
    std::optional<ConfigurationInForce> configuration() const;

    // Where the configuration came from; none until one is set.
    ConfigurationSource getConfigurationSource() const;

    // Whoever keeps a front end's configurations across restarts (the state file). Set once
    // at start-up, before the service runs; without one nothing is kept.
    void setConfigurationKeeper(std::function<void(const Configuration&)> keeper);
    void keepConfiguration(const Configuration& configuration) const;

    // Counts the configurations that differed from the one before.
    std::uint64_t configurationGeneration() const;
    // Waits up to `timeout` for a configuration other than generation `seen`; true if one came.
    bool waitForConfigurationChange(std::uint64_t seen, std::chrono::microseconds timeout);

    // Protocol objects live for the whole process; the context never releases one.
    const Protocol* getProtocol() const;
    void setProtocol(const Protocol* protocol);

    std::vector<double> getActualTcpForce() const;
    void setActualTcpForce(const std::vector<double>& values);

    std::vector<double> getFtRawWrench() const;
    void setFtRawWrench(const std::vector<double>& values);

    // Both feedback values of one data package in one step, so no reader sees them mixed.
    void setFeedback(const std::vector<double>& actualTcpForce, const std::vector<double>& ftRawWrench);

    // Starts the controller feedback subscription on a thread of its own unless one is
    // running; a thread that waits out its retry pause is told to try (FeedbackSubscription).
    void loadData() { feedback_.load(); }
    bool subscriptionRunning() const { return feedback_.running(); }
    FeedbackSubscription& feedback() { return feedback_; }

    // Counters and states of the running parts; they guard themselves, outside this lock.
    Diagnostics& diagnostics() { return diagnostics_; }
    // When each watched thread last made progress (for the service manager's watchdog).
    Liveness& liveness() { return liveness_; }

private:
    mutable std::mutex mutex_;
    std::string message_;
    std::string portName_;
    std::string rtsiHost_;
    const Protocol* protocol_ = nullptr;
    bool configured_ = false;
    ConfigurationSource configurationSource_ = ConfigurationSource::none;
    std::vector<double> actualTcpForce_;
    std::vector<double> ftRawWrench_;

    // The committed configuration, to tell a new one from a repeated one; under mutex_. It is
    // what a run is built from: host, sensor type (one protocol object per type), device.
    struct Committed {
        std::string host;
        const Protocol* protocol;
        std::string port;
        bool operator==(const Committed&) const = default;
    };
    std::optional<Committed> committed_;
    // Under mutex_: commits what the fields hold; true when it differs from the last commit.
    bool commitLocked();
    void announceNewGeneration();
    // Its generation (moved on with the commit, under mutex_), and the wake-up of whoever waits
    // for a new one (own lock, never held with mutex_).
    std::atomic<std::uint64_t> configurationGeneration_{0};
    std::mutex configurationMutex_;
    std::condition_variable configurationChanged_;

    Diagnostics diagnostics_;
    Liveness liveness_;
    std::function<void(const Configuration&)> keeper_;  // set before the threads start
    // Last, so it is gone (its thread ended) before anything it uses.
    FeedbackSubscription feedback_;
};
