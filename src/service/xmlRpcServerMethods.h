#pragma once

#include <string>
#include <vector>

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

class DataContext;

// The text the front end gets for a six-value sequence: every value like std::to_string
// ("%f": fixed, six decimals), joined by "," with no blanks; empty for no values.
std::string valueText(const std::vector<double>& values);

// The four service methods. They only read and write the shared context; wrong call
// parameters are answered by the library's fault before anything is changed.

// "get_message": the one-line status message.
class GetMessage : public xmlrpc_c::method {
public:
    explicit GetMessage(DataContext* context);
    ~GetMessage() override;
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    DataContext* context_;
};

// "set_config": type code, controller host, serial port name; always answers 1.
class SetConfig : public xmlrpc_c::method {
public:
    explicit SetConfig(DataContext* context);
    ~SetConfig() override;
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    DataContext* context_;
};

// "get_actual_TCP_force": the controller's latest actual TCP force as value text, which it
// also prints.
class GetActualTCPForce : public xmlrpc_c::method {
public:
    explicit GetActualTCPForce(DataContext* context);
    ~GetActualTCPForce() override;
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    DataContext* context_;
};

// "get_ft_raw_wrench": the controller's latest raw wrench as value text, which it also prints,
// each value on a line first. Not only a read: once it has printed a value, every later printed
// number of the daemon is in fixed notation (console::useFixedNotation).
class GetFTRawWrench : public xmlrpc_c::method {
public:
    explicit GetFTRawWrench(DataContext* context);
    ~GetFTRawWrench() override;
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    DataContext* context_;
};
