#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/diagnostics.h"

class Protocol;

// Where the controller link's feedback subscription connects; tests point it elsewhere.
struct FeedbackOptions {
    int rtsiPort = 30004;
    useconds_t receiveSleepUs = 1000;
    // After a subscription on a thread of its own has ended, wait this long and start the
    // next one on the same thread; 0 leaves that to the next pass of the main loop.
    useconds_t retryPauseUs = 0;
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
    void setIsConfigured(bool configured);

    // Protocol objects live for the whole process; the context never releases one.
    const Protocol* getProtocol() const;
    void setProtocol(const Protocol* protocol);

    std::vector<double> getActualTcpForce() const;
    void setActualTcpForce(const std::vector<double>& values);

    std::vector<double> getFtRawWrench() const;
    void setFtRawWrench(const std::vector<double>& values);

    // Starts the controller feedback subscription unless one is running.
    void loadData();
    // The feedback subscription itself; returns only when it has failed.
    void subscriptionData();
    bool subscriptionRunning() const { return subscriptionRunning_; }

    // Counters and states of the running parts; they guard themselves, outside this lock.
    Diagnostics& diagnostics() { return diagnostics_; }

private:
    mutable std::mutex mutex_;
    std::string message_;
    std::string portName_;
    std::string rtsiHost_;
    const Protocol* protocol_ = nullptr;
    bool configured_ = false;
    std::vector<double> actualTcpForce_;
    std::vector<double> ftRawWrench_;

    const FeedbackOptions feedback_;
    std::atomic<bool> subscriptionRunning_{false};
    Diagnostics diagnostics_;
};
