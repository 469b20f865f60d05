/*
 * Holds the state the daemon's threads share, copied in and out under mutex_. A configuration
 * arrives through configure, or through single setters closed by setIsConfigured(true); both go
 * through commitLocked, which moves the generation on only when host, protocol or port differ from
 * the last commit. Waiters are woken after mutex_ is released. A caller of
 * waitForConfigurationChange passes the generation it read before its work, so a change that came
 * meanwhile ends the wait at once.
 */
#include "core/dataContext.h"

// feedback_ is declared last, so the other members already exist when it receives *this.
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
    // The prefix is added unconditionally: ttyUSB0 becomes /dev/ttyUSB0, and an empty name leaves
    // "/dev/" alone, which matchDevice takes as no device.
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

bool DataContext::commitLocked() {
    Committed now{rtsiHost_, protocol_, portName_};
    // An empty committed_ equals no value, so the first commit counts as a change, from generation
    // 0 to 1. Only the last commit is compared: going from A to B and back to A counts twice more.
    const bool changed = committed_ != now;
    committed_ = std::move(now);
    if (changed) {
        ++configurationGeneration_;  // with the fields, so a snapshot carries its own number
    }
    return changed;
}

void DataContext::announceNewGeneration() {
    // Taken after the number moved on, so a waiter that has just found it unchanged is asleep
    // before the notification comes.
    { std::lock_guard lock(configurationMutex_); }
    configurationChanged_.notify_all();
}

void DataContext::setIsConfigured(bool configured) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        configured_ = configured;
        // Setting false commits nothing and keeps committed_, so a later true with the same fields
        // wakes nobody.
        changed = configured && commitLocked();
    }
    if (changed) {
        announceNewGeneration();
    }
}

void DataContext::configure(const std::string& rtsiHost, const Protocol* protocol, const std::string& portName,
                            ConfigurationSource source) {
    const std::string path = "/dev/" + portName;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        rtsiHost_ = rtsiHost;
        protocol_ = protocol;
        portName_ = path;
        configurationSource_ = source;
        configured_ = true;
        // The source is not compared: the same three values from elsewhere replace the source but
        // start no new generation.
        changed = commitLocked();
    }
    if (changed) {
        announceNewGeneration();
    }
}

std::optional<ConfigurationInForce> DataContext::configuration() const {
    std::lock_guard lock(mutex_);
    // Both tests are needed, as setIsConfigured(false) leaves committed_ filled.
    if (!configured_ || !committed_) {
        return std::nullopt;
    }
    return ConfigurationInForce{committed_->host, committed_->protocol, committed_->port, configurationSource_,
                                configurationGeneration_.load()};
}

ConfigurationSource DataContext::getConfigurationSource() const {
    std::lock_guard lock(mutex_);
    return configurationSource_;
}

void DataContext::setConfigurationKeeper(std::function<void(const Configuration&)> keeper) {
    keeper_ = std::move(keeper);
}

void DataContext::keepConfiguration(const Configuration& configuration) const {
    // Calling an empty std::function would throw. The keeper runs without mutex_ held, so it may
    // use the accessors.
    if (keeper_) {
        keeper_(configuration);
    }
}

std::uint64_t DataContext::configurationGeneration() const { return configurationGeneration_; }

bool DataContext::waitForConfigurationChange(std::uint64_t seen, std::chrono::microseconds timeout) {
    std::unique_lock lock(configurationMutex_);
    // The condition is tested before sleeping: with seen 4 and the generation already 5 this
    // returns true immediately.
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
    // The stored length follows the argument, so an empty vector empties the stored value.
    actualTcpForce_.assign(actualTcpForce.begin(), actualTcpForce.end());
    ftRawWrench_.assign(ftRawWrench.begin(), ftRawWrench.end());
}
