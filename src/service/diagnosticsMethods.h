#pragma once

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

class DataContext;

// Two service methods beside the four of the front end, for an integrator who needs to see
// inside the running daemon. Like the four, they only read the shared context.

// "get_diagnostics": a struct of the daemon's states and figures (see diagnosticsValue).
class GetDiagnostics : public xmlrpc_c::method {
public:
    explicit GetDiagnostics(DataContext* context);
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    DataContext* context_;
};

// "get_recent_values(int since)": the packages sent to the controller after sequence number
// `since`, for recording at full rate: {"next": int, "missed": int, "packages": [{"seq": int,
// "time_us": string, "values": string}]}. Sequence numbers run modulo 2^31; time_us is the
// sending time in microseconds since the Unix epoch, as decimal text because it does not fit
// an XML-RPC int; values are Fx,Fy,Fz,Tx,Ty,Tz as text, each exactly the double that was sent.
// A negative `since` returns no packages, only where a recording from now starts. At most
// 1024 packages (see PackageAllowance), the oldest first: `next` tells where the rest begins.
class GetRecentValues : public xmlrpc_c::method {
public:
    explicit GetRecentValues(DataContext* context);
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    DataContext* context_;
};

// "get_recent_rows(int since)": the same packages as get_recent_values, as text: {"next": int,
// "missed": int, "rows": string}, one line per package in the columns of a recording
// (seq,time_us,Fx,Fy,Fz,Tx,Ty,Tz, each line ended by a newline). A fraction of the cost of
// the structs, for a client that polls all day (the web console).
class GetRecentRows : public xmlrpc_c::method {
public:
    explicit GetRecentRows(DataContext* context);
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override;

private:
    DataContext* context_;
};
