#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

// What the answer to one request may hold, so that no request costs the service's one thread
// more than a few milliseconds or the process more than a few megabytes.

// Packages of get_recent_values that the calls of one request may return together: one call
// returns at most this many (the caller goes on from `next`), and a system.multicall of many
// such calls shares them, its later calls refused with a fault.
class PackageAllowance {
public:
    static constexpr std::size_t kPerRequest = 1024;

    // The allowance of the request served on this thread while the object lives.
    explicit PackageAllowance(std::size_t packages = kPerRequest);
    ~PackageAllowance();
    PackageAllowance(const PackageAllowance&) = delete;
    PackageAllowance& operator=(const PackageAllowance&) = delete;

    // What the current request may still return; kPerRequest outside any request.
    static std::size_t available();
    static void use(std::size_t packages);
};

// What the calls of one request may cost: time on the service's one thread, and bytes of
// answer. The calls of a system.multicall run until either is used up; the later ones are then
// refused with a fault (-509), so that no request, however many calls it packs, holds the
// other clients (and the watchdog) up for long or makes an answer of megabytes.
class CallAllowance {
public:
    static constexpr std::chrono::milliseconds kTime{50};
    static constexpr std::size_t kAnswerBytes = 256 * 1024;

    // The allowance of the request served on this thread while the object lives.
    explicit CallAllowance(std::chrono::steady_clock::duration time = kTime, std::size_t answerBytes = kAnswerBytes);
    ~CallAllowance();
    CallAllowance(const CallAllowance&) = delete;
    CallAllowance& operator=(const CallAllowance&) = delete;

    // Before a call: throws the fault when the request has used up its allowance; outside a
    // request, never.
    static void check();
    // After a call: its result takes about this many bytes of the answer.
    static void answered(std::size_t bytes);
};

// A method of the registry that runs within the allowance of the request calling it; the
// registry owns it, and it owns the method it stands for (whose signature and help it shows).
class AllowedMethod : public xmlrpc_c::method {
public:
    explicit AllowedMethod(xmlrpc_c::method* inner);
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    xmlrpc_c::methodPtr inner_;
};

// About how many bytes a value takes in an XML-RPC answer (never far below).
std::size_t answerBytesOf(const xmlrpc_c::value& value);

// The library echoes a method name or a value whole in a fault's text, and a caller may send
// kilobytes of one: a fault response whose text is longer than maxBytes is made again with the
// text cut there. Any other response is returned as it is.
std::string withShortFaultText(std::string response, std::size_t maxBytes = 200);
