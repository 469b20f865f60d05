#include "service/xmlRpcServerMethods.h"

#include <climits>
#include <iostream>
#include <sstream>

#include "core/dataContext.h"
#include "sensor/protocol.h"

namespace {

// One write per line, so lines of concurrent calls and of the engine do not interleave.
void printLine(const std::string& text) {
    const std::string line = text + '\n';
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

}  // namespace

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
    context_->setRtsiHost(host);
    context_->setProtocol(protocolForType(typeCode));
    context_->setPortName(portName);
    context_->setIsConfigured(true);

    printLine("xmlRpc call config : RTSIHost: " + host + "type: " + std::to_string(typeCode) +
              " portName: " + portName);
    *result = xmlrpc_c::value_int(1);
}

GetActualTCPForce::GetActualTCPForce(DataContext* context) : context_(context) {
    _signature = "s:";
}

GetActualTCPForce::~GetActualTCPForce() = default;

void GetActualTCPForce::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    params.verifyEnd(0);
    const std::string text = valueText(context_->getActualTcpForce());
    printLine("xmlRpc call config TCP Force:  " + text);
    *result = xmlrpc_c::value_string(text);
}

GetFTRawWrench::GetFTRawWrench(DataContext* context) : context_(context) {
    _signature = "s:";
}

GetFTRawWrench::~GetFTRawWrench() = default;

void GetFTRawWrench::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    params.verifyEnd(0);
    const std::vector<double> values = context_->getFtRawWrench();

    for (const double value : values) {
        // Printing a value leaves std::cout in fixed notation from here on. Other threads
        // print on it, so its flags are written only the first time, and each line is
        // formatted on the side.
        if ((std::cout.flags() & std::ios::floatfield) != std::ios::fixed) {
            std::cout.setf(std::ios::fixed, std::ios::floatfield);
        }
        std::ostringstream line;
        line.precision(std::cout.precision());
        line << "Force:  " << std::fixed << value;
        printLine(line.str());
    }

    const std::string text = valueText(values);
    printLine("xmlRpc call config TCP Force:  " + text);
    *result = xmlrpc_c::value_string(text);
}
