#include "core/dataContext.h"

DataContext::DataContext(FeedbackOptions feedback) : feedback_(feedback) {}

DataContext::~DataContext() {
    // The daemon's context lives as long as the process; a shorter-lived one (tests) must not
    // go while its feedback thread still uses it.
    std::unique_lock lock(feedbackMutex_);
    stopping_ = true;
    feedbackWake_.notify_all();
    feedbackWake_.wait(lock, [this] { return !subscriptionRunning_; });
}

std::string DataContext::getMessage() const {
    std::lock_guard lock(mutex_);
    return message_;
}

void DataContext::setMessage(const std::string& message) {
    std::lock_guard lock(mutex_);
    message_ = message;
}

std::string DataContext::getPortName() const {
    std::lock_guard lock(mutex_);
    return portName_;
}

void DataContext::setPortName(const std::string& name) {
    const std::string path = "/dev/" + name;
    std::lock_guard lock(mutex_);
    portName_ = path;
}

std::string DataContext::getRtsiHost() const {
    std::lock_guard lock(mutex_);
    return rtsiHost_;
}

void DataContext::setRtsiHost(const std::string& host) {
    std::lock_guard lock(mutex_);
    rtsiHost_ = host;
}

bool DataContext::isConfigured() const {
    std::lock_guard lock(mutex_);
    return configured_;
}

void DataContext::setIsConfigured(bool configured) {
    std::lock_guard lock(mutex_);
    configured_ = configured;
}

const Protocol* DataContext::getProtocol() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

void DataContext::setProtocol(const Protocol* protocol) {
    std::lock_guard lock(mutex_);
    protocol_ = protocol;
}

std::vector<double> DataContext::getActualTcpForce() const {
    std::lock_guard lock(mutex_);
    return actualTcpForce_;
}

void DataContext::setActualTcpForce(const std::vector<double>& values) {
    std::lock_guard lock(mutex_);
    actualTcpForce_.assign(values.begin(), values.end());  // reuses the storage it has
}

std::vector<double> DataContext::getFtRawWrench() const {
    std::lock_guard lock(mutex_);
    return ftRawWrench_;
}

void DataContext::setFtRawWrench(const std::vector<double>& values) {
    std::lock_guard lock(mutex_);
    ftRawWrench_.assign(values.begin(), values.end());
}

void DataContext::setFeedback(const std::vector<double>& actualTcpForce, const std::vector<double>& ftRawWrench) {
    std::lock_guard lock(mutex_);
    actualTcpForce_.assign(actualTcpForce.begin(), actualTcpForce.end());
    ftRawWrench_.assign(ftRawWrench.begin(), ftRawWrench.end());
}
