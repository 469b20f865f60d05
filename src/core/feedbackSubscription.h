#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "log/repeatedLines.h"
#include "rtsi/rtsi.h"

class DataContext;

// Where the controller link's feedback subscription connects and how it paces itself; tests
// point it elsewhere and shorten the waits.
struct FeedbackOptions {
    int rtsiPort = 30004;
    useconds_t receiveSleepUs = 1000;
    // After a subscription has ended, the thread starts the next one itself, after a pause
    // that grows while attempts keep failing, up to this long; 0 ends the thread and leaves
    // that to the next pass.
    useconds_t retryPauseUs = 0;
    // The shortest pause: after a subscription that was receiving (the controller restarting
    // its interface) and between any two attempts, so the feedback is back within about a
    // second and a controller that keeps dropping it gets no more than about one a second.
    useconds_t dropRetryUs = 1000000;
    // The controller was asked for 250 packages a second: this long without one means the
    // link is gone, whether or not the connection says so.
    int silenceLimitMs = 1000;
    Rtsi::LinkTimings link;
};

// The controller feedback subscription: its own RTSI connection, subscribing
// "actual_TCP_force" and "ft_raw_wrench" and storing each data package's values in the
// context. At most one runs, on a thread of its own, which starts the next subscription itself
// after one has ended (RetryPause). The context owns one and offers it as loadData.
class FeedbackSubscription {
public:
    FeedbackSubscription(DataContext& context, FeedbackOptions options);
    // Waits for a running subscription thread to end: a shorter-lived context (tests) must not
    // go while the thread still uses it.
    ~FeedbackSubscription();
    FeedbackSubscription(const FeedbackSubscription&) = delete;
    FeedbackSubscription& operator=(const FeedbackSubscription&) = delete;

    // Starts the subscription thread unless one runs; one that waits out its retry pause is
    // told to try.
    void load();
    bool running() const { return running_; }

    // Whether the configured type reads no sensor; then the feedback's link is what the status
    // message tells of. Set once at start-up, before the threads run; by default never.
    void setReadsNoSensor(std::function<bool()> readsNoSensor);

private:
    void thread();
    // Returns whether any data package of the subscription was stored.
    bool subscribe();
    bool stopRequested();
    // Waits up to `wait`, or until a pass asks but at least `shortest`; false when stopping.
    bool waitForRetry(std::chrono::microseconds wait, std::chrono::microseconds shortest);
    // The status message, when no sensor is configured: the feedback's latest word on its
    // link, and the same again after a pass has written over it.
    void report(const std::string& status);
    void restate();

    DataContext& context_;
    const FeedbackOptions options_;
    std::function<bool()> readsNoSensor_ = [] { return false; };
    std::atomic<bool> running_{false};
    // The thread's own lock: its retry pause, its end and its last word; never held with the
    // context's lock.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool retryNow_ = false;
    bool stopping_ = false;
    std::string lastStatus_;
    // The thread's only: the lines of its last attempt, and whether the last subscription ended
    // because the configured controller host changed.
    RepeatedLines attemptLines_;
    bool hostChanged_ = false;
};
