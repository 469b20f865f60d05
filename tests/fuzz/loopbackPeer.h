#pragma once

// The far end of a controller connection for fuzz targets: a listener on 127.0.0.1 made once
// per process, and per input one accepted connection that is handed the input's bytes and then
// closed for writing, so every read of the client ends at the input's end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

class LoopbackPeer {
public:
    static LoopbackPeer& instance() {
        static LoopbackPeer peer;
        return peer;
    }

    int port() const { return port_; }

    // Takes the connection the client has just opened and writes the stream into it. The
    // stream must fit the kernel's socket buffers (the targets bound their inputs), since
    // nobody reads on the other side until this returns.
    void serve(const std::uint8_t* stream, std::size_t length) {
        connection_ = ::accept(listener_, nullptr, nullptr);
        if (connection_ < 0) {
            die("accept");
        }
        std::size_t sent = 0;
        while (sent < length) {
            const ssize_t n = ::send(connection_, stream + sent, length - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                die("send");
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(connection_, SHUT_WR);
    }

    // Drops the connection with a reset, so that no connection lingers in TIME_WAIT and a long
    // run does not use up the loopback's ports.
    void drop() {
        if (connection_ >= 0) {
            const linger abort{1, 0};
            ::setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(connection_);
            connection_ = -1;
        }
    }

private:
    LoopbackPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Accepted connections take these over: room for a whole bounded input at once.
        int buffer = 1 << 20;
        ::setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            die("listener");
        }
        port_ = ntohs(address.sin_port);
    }

    [[noreturn]] static void die(const char* what) {
        std::perror(what);
        std::abort();
    }

    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
};
