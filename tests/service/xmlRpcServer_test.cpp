// The service host's socket set-up, method registration and server thread body, in-process.
#include <iostream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/dataContext.h"
#include "log/logCapture.h"
#include "sensor/protocol.h"
#include "service/xmlRpcServer.h"

namespace {

// Swaps the buffer of any stream for its own and puts the old one back on destruction, so the
// stream must outlive this object.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(captured_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(saved_); }
    std::string text() const { return captured_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream captured_;
    // Declared after captured_ because members are initialised in this order, and the initialiser
    // of saved_ hands captured_'s buffer to the stream.
    std::streambuf* saved_;
};

// A listening loopback socket on a port the kernel picked; closed with the object.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The wildcard address is also what bindSocket() uses, so a port held here collides with
        // it. sin_port stays 0 from the braces above, which makes the kernel choose.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 1);
        socklen_t length = sizeof address;
        // Reads back the port that bind() chose; until then address still holds 0.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The listener closes on return, which leaves the port unbound for the server under test to take.
int freePort() {
    Listener listener;
    return listener.port();
}

// The count includes ".", ".." and the descriptor opendir() itself holds, so only the difference
// between two calls means anything.
int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

// Wraps the method name and parameters in a full call document and runs it through the registry
// directly, with no socket or HTTP involved.
std::string call(const xmlrpc_c::registry& registry, const std::string& methodCallXml) {
    std::string response;
    registry.processCall("<?xml version=\"1.0\"?><methodCall>" + methodCallXml + "</methodCall>", &response);
    return response;
}

}  // namespace

TEST(XmlRpcServer, BindSocketBindsEveryAddressWithReuseAndDoesNotListen) {
    DataContext context;
    const int port = freePort();
    XmlRpcServer server(port, &context);
    EXPECT_EQ(server.socketFd(), -1);
    StdoutCapture out;
    ASSERT_TRUE(server.bindSocket());
    const int fd = server.socketFd();
    ASSERT_GE(fd, 0);

    int reuse = 0;
    socklen_t optionLength = sizeof reuse;
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &optionLength);
    EXPECT_EQ(reuse, 1);
    int listening = -1;
    // optionLength can be reused as it stands, since both options are ints and the first call left
    // it at that size.
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength);
    EXPECT_EQ(listening, 0) << "the server library listens when it runs";

    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_ANY);
    EXPECT_EQ(ntohs(address.sin_port), port);
    EXPECT_EQ(out.finish(), "");
    close(fd);
}

TEST(XmlRpcServer, PortInUseIsReportedAndTheSocketClosed) {
    // This socket is listening, so on Linux the second bind fails even though the server sets
    // SO_REUSEADDR.
    Listener other;
    DataContext context;
    XmlRpcServer server(other.port(), &context);
    // Counted with the listener already open and the server built, so a later difference can only
    // come from the failed bind or the capture, which is finished before the second count.
    const int before = openDescriptors();
    StdoutCapture out;
    const Done bound = server.bindSocket();
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().text, "Can not bind to port " + std::to_string(other.port()));
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(server.socketFd(), -1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(XmlRpcServer, RegistryServesTheFourMethodsByName) {
    DataContext context;
    XmlRpcServer server(freePort(), &context);
    server.registerMethods();
    const xmlrpc_c::registry& registry = server.registry();
    // Twelve different values, with opposite signs for the two vectors, make a swapped getter or a
    // wrong element order show up.
    context.setActualTcpForce({1, 2, 3, 4, 5, 6});
    context.setFtRawWrench({-1, -2, -3, -4, -5, -6});

    StreamCapture out(std::cout);
    // StreamCapture restores only the buffer, so the format flags are saved here and put back at
    // the end for later tests.
    const std::ios::fmtflags flags = std::cout.flags();
    const std::string configured = call(registry,
        "<methodName>set_config</methodName><params>"
        "<param><value><int>5</int></value></param>"
        "<param><value><string>10.0.0.2</string></value></param>"
        "<param><value><string>ttyUSB0</string></value></param></params>");
    EXPECT_NE(configured.find("<i4>1</i4>"), std::string::npos) << configured;
    EXPECT_EQ(context.getProtocol(), protocolForType(5));
    // Set after set_config, so the text expected from get_message does not depend on what that
    // call stored.
    context.setMessage("Configuration is complete");

    const std::string message = call(registry, "<methodName>get_message</methodName><params/>");
    EXPECT_NE(message.find("Configuration is complete"), std::string::npos) << message;
    const std::string force = call(registry, "<methodName>get_actual_TCP_force</methodName><params/>");
    EXPECT_NE(force.find("1.000000,2.000000,3.000000,4.000000,5.000000,6.000000"), std::string::npos) << force;
    const std::string wrench = call(registry, "<methodName>get_ft_raw_wrench</methodName><params/>");
    EXPECT_NE(wrench.find("-1.000000,-2.000000,-3.000000,-4.000000,-5.000000,-6.000000"), std::string::npos)
        << wrench;
    // One argument too many for get_message must give an XML-RPC fault, not the message.
    const std::string fault = call(registry, "<methodName>get_message</methodName><params>"
                                             "<param><value><int>1</int></value></param></params>");
    EXPECT_NE(fault.find("<fault>"), std::string::npos) << fault;
    std::cout.flags(flags);
}
