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

thread_local bool callsAllowed = false;
thread_local std::chrono::steady_clock::time_point callsUntil;
thread_local std::size_t answerBytesLeft = 0;

// What the markup around a value and its element in an array or struct takes, at most.
constexpr std::size_t kValueMarkup = 48;

std::size_t escapedBytes(const std::string& text) {
    std::size_t bytes = text.size();
    for (const char c : text) {
        bytes += c == '&' ? 4 : c == '<' || c == '>' ? 3 : c == '\r' ? 4 : 0;  // &amp; &lt; &gt; &#13;
    }
    return bytes;
}

}  // namespace

CallAllowance::CallAllowance(std::chrono::steady_clock::duration time, std::size_t answerBytes) {
    callsAllowed = true;
    callsUntil = std::chrono::steady_clock::now() + time;
    answerBytesLeft = answerBytes;
}

CallAllowance::~CallAllowance() { callsAllowed = false; }

void CallAllowance::check() {
    if (!callsAllowed) {
        return;
    }
    if (answerBytesLeft == 0) {
        throw xmlrpc_c::fault("This request's answer is full: make the further calls in another request",
                              xmlrpc_c::fault::CODE_LIMIT_EXCEEDED);
    }
    if (std::chrono::steady_clock::now() >= callsUntil) {
        throw xmlrpc_c::fault("This request has used up its time: make the further calls in another request",
                              xmlrpc_c::fault::CODE_LIMIT_EXCEEDED);
    }
}

void CallAllowance::answered(std::size_t bytes) {
    if (callsAllowed) {
        answerBytesLeft -= std::min(answerBytesLeft, bytes);
    }
}

AllowedMethod::AllowedMethod(xmlrpc_c::method* inner) : inner_(inner) {
    _signature = inner->signature();
    _help = inner->help();
}

void AllowedMethod::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
    CallAllowance::check();
    inner_->execute(params, result);
    CallAllowance::answered(answerBytesOf(*result));
}

std::size_t answerBytesOf(const xmlrpc_c::value& value) {
    switch (value.type()) {
        case xmlrpc_c::value::TYPE_STRING:
            return kValueMarkup + escapedBytes(xmlrpc_c::value_string(value).cvalue());
        case xmlrpc_c::value::TYPE_BYTESTRING:
            return kValueMarkup + xmlrpc_c::value_bytestring(value).length() * 4 / 3 + 4;
        case xmlrpc_c::value::TYPE_ARRAY: {
            std::size_t bytes = 2 * kValueMarkup;
            for (const xmlrpc_c::value& item : xmlrpc_c::value_array(value).vectorValueValue()) {
                bytes += answerBytesOf(item);
            }
            return bytes;
        }
        case xmlrpc_c::value::TYPE_STRUCT: {
            std::size_t bytes = 2 * kValueMarkup;
            for (const auto& [name, member] : xmlrpc_c::value_struct(value).cvalue()) {
                bytes += kValueMarkup + escapedBytes(name) + answerBytesOf(member);
            }
            return bytes;
        }
        default:
            return 2 * kValueMarkup;  // a number, a truth value, a date, nil
    }
}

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
