#include "service/xmlRpcServerMethods.h"

#include <climits>

#include "core/dataContext.h"
#include "log/console.h"
#include "sensor/protocol.h"
#include "service/configure.h"

std::string valueText(const std::vector<double>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += std::to_string(values[i]);
    }
    return text;
}

namespace {

// The answer of both vector methods: the value text, also printed as the call's line (under the
// same words for both, as the front end's log has always shown them).
xmlrpc_c::value_string printedValueText(const std::vector<double>& values) {
    const std::string text = valueText(values);
    console::printCallLine("xmlRpc call config TCP Force:  " + text);
    return xmlrpc_c::value_string(text);
}

// Each value on a line of its own; from the first one on, every double the daemon prints (the
// engine's "index: " lines too) is in fixed notation.
void printEachSwitchingToFixedNotation(const std::vector<double>& values) {
    for (const double value : values) {
        console::useFixedNotation();
        console::printCallLine("Force:  " + console::formatDouble(value));
    }
}

}  // namespace

GetMessage::GetMessage(DataContext* context) : context_(context) {
    _signature = "s:";
}

GetMessage::~GetMessage() = default;

void GetMessage::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    params.verifyEnd(0);
    *result = xmlrpc_c::value_string(context_->getMessage());
}

SetConfig::SetConfig(DataContext* context) : context_(context) {
    _signature = "i:iss";
}

SetConfig::~SetConfig() = default;

void SetConfig::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    // Every check first: a rejected call must leave the configuration as it was.
    const int typeCode = params.getInt(0, INT_MIN, INT_MAX);
    const std::string host = params.getString(1);
    const std::string portName = params.getString(2);
    params.verifyEnd(3);

    // Configured goes last, so whoever sees it also sees host, protocol and port.
    applyConfiguration(*context_, {typeCode, host, portName}, ConfigurationSource::frontEnd);

    console::printLine("xmlRpc call config : RTSIHost: " + console::escaped(host) + "type: " +
                       std::to_string(typeCode) + " portName: " + console::escaped(portName));
    *result = xmlrpc_c::value_int(1);
}

GetActualTCPForce::GetActualTCPForce(DataContext* context) : context_(context) {
    _signature = "s:";
}

GetActualTCPForce::~GetActualTCPForce() = default;

void GetActualTCPForce::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    params.verifyEnd(0);
    *result = printedValueText(context_->getActualTcpForce());
}

GetFTRawWrench::GetFTRawWrench(DataContext* context) : context_(context) {
    _signature = "s:";
}

GetFTRawWrench::~GetFTRawWrench() = default;

void GetFTRawWrench::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    params.verifyEnd(0);
    const std::vector<double> values = context_->getFtRawWrench();
    printEachSwitchingToFixedNotation(values);
    *result = printedValueText(values);
}
