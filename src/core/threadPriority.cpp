#include "core/threadPriority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace {

// SCHED_RESET_ON_FORK: a thread that this one starts (the output writer, should it first be
// needed here) begins at normal priority; only a thread that asks for it runs real-time. An
// unprivileged thread may not clear the flag again, so it stays on the way back as well.
// Pid 0 is the calling thread: Linux schedules threads, not processes.
int toRealtime(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

// Giving up a real-time priority is always permitted; SCHED_OTHER keeps the nice value.
void toNormal() {
    sched_param param{};
    ::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
}

bool isRealtime() {
    const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

std::string realtimeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) {
        return "unknown";
    }
    return limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
}

}  // namespace

SchedulingCalls systemScheduling() {
    return {toRealtime, toNormal, isRealtime, realtimeLimit};
}

void nameThisThread(const char* name) {
    // The kernel keeps 15 characters and refuses a longer name outright.
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    ::pthread_setname_np(::pthread_self(), kept);
}

ThreadPriority::ThreadPriority(int priority, std::function<void(const std::string&)> say, SchedulingCalls calls)
    : priority_(priority), say_(std::move(say)), calls_(std::move(calls)) {}

void ThreadPriority::startNormal() {
    if (priority_ != 0 && calls_.isRealtime()) {
        calls_.toNormal();
    }
}

ThreadPriority::Raised ThreadPriority::raise() {
    if (priority_ == 0) {
        return Raised();
    }
    const int refusal = calls_.toRealtime(priority_);
    if (refusal == 0) {
        return Raised(this);
    }
    if (!refusalSaid_.exchange(true)) {
        say_("halvornd: real-time priority " + std::to_string(priority_) + " refused (" + std::strerror(refusal) +
             ", RLIMIT_RTPRIO " + calls_.realtimeLimit() +
             "): the sensor's reading and the controller's sending run at normal priority");
    }
    return Raised();
}

ThreadPriority::Raised::Raised(Raised&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

ThreadPriority::Raised::~Raised() {
    if (owner_ != nullptr) {
        owner_->calls_.toNormal();
    }
}
