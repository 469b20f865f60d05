#include "service/answerLimits.h"

#include <algorithm>
#include <exception>

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/xml.hpp>

namespace {

// The service serves one request at a time per thread; methods run on the thread that reads
// the request, so the allowance of the request at hand is a thread's own.
thread_local bool inRequest = false;
thread_local std::size_t left = 0;

}  // namespace

PackageAllowance::PackageAllowance(std::size_t packages) {
    inRequest = true;
    left = packages;
}

PackageAllowance::~PackageAllowance() {
    inRequest = false;
}

std::size_t PackageAllowance::available() {
    return inRequest ? left : kPerRequest;
}

void PackageAllowance::use(std::size_t packages) {
    if (inRequest) {
        left -= std::min(left, packages);
    }
}

std::string withShortFaultText(std::string response, std::size_t maxBytes) {
    // A successful response holds no <fault> element: the library escapes '<' in strings.
    if (response.size() <= maxBytes || response.find("<fault>") == std::string::npos) {
        return response;
    }
    try {
        xmlrpc_c::rpcOutcome outcome;
        xmlrpc_c::xml::parseResponse(response, &outcome);
        if (outcome.succeeded()) {
            return response;
        }
        const xmlrpc_c::fault fault = outcome.getFault();
        std::string text = fault.getDescription();
        if (text.size() <= maxBytes) {
            return response;
        }
        std::size_t cut = maxBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;  // not inside a UTF-8 sequence
        }
        text.resize(cut);
        text += "... (cut)";
        std::string shortened;
        xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::fault(text, fault.getCode())), &shortened);
        return shortened;
    } catch (const std::exception&) {
        return response;  // not the library's own response after all: leave it
    }
}
