#include "core/dataContext.h"

DataContext::DataContext(FeedbackOptions feedback) : feedback_(*this, feedback) {}

DataContext::~DataContext() = default;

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
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        configured_ = configured;
        if (configured) {
            Committed now{rtsiHost_, protocol_, portName_};
            changed = committed_ != now;
            committed_ = std::move(now);
        }
    }
    if (changed) {
        {
            std::lock_guard lock(configurationMutex_);
            ++configurationGeneration_;
        }
        configurationChanged_.notify_all();
    }
}

ConfigurationSource DataContext::getConfigurationSource() const {
    std::lock_guard lock(mutex_);
    return configurationSource_;
}

void DataContext::setConfigurationSource(ConfigurationSource source) {
    std::lock_guard lock(mutex_);
    configurationSource_ = source;
}

void DataContext::setConfigurationKeeper(std::function<void(const Configuration&)> keeper) {
    keeper_ = std::move(keeper);
}

void DataContext::keepConfiguration(const Configuration& configuration) const {
    if (keeper_) {
        keeper_(configuration);
    }
}

std::uint64_t DataContext::configurationGeneration() const { return configurationGeneration_; }

bool DataContext::waitForConfigurationChange(std::uint64_t seen, std::chrono::microseconds timeout) {
    std::unique_lock lock(configurationMutex_);
    return configurationChanged_.wait_for(lock, timeout, [&] { return configurationGeneration_ != seen; });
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
