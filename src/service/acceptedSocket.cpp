#include "service/acceptedSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// What the kernel may buffer each way for one connection (it doubles the figure for its own
// bookkeeping): enough for a front end's answers at once, little for a client that never reads.
constexpr int kSocketBufferBytes = 64 * 1024;

}  // namespace

Accepted acceptNext(int listeningFd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    Accepted accepted;
    accepted.fd = ::accept4(listeningFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted.fd == -1) {
        return accepted;  // none left (EAGAIN), or one that vanished before it was taken
    }
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
        accepted.address.assign(reinterpret_cast<const char*>(&v4), sizeof v4);
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        accepted.address.assign(reinterpret_cast<const char*>(&v6), sizeof v6);
    }
    // Answers go out in one write each; without this a kept-alive connection waits for the
    // client's delayed acknowledgement before its next answer.
    const int noDelay = 1;
    ::setsockopt(accepted.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // Left to grow, the kernel's buffers of a client that never reads take megabytes of the
    // service's memory, out of sight of the bound on the answers it holds.
    ::setsockopt(accepted.fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    ::setsockopt(accepted.fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    return accepted;
}

std::vector<bool> goneClients(std::span<const int> fds) {
    std::vector<pollfd> looked;
    looked.reserve(fds.size());
    for (const int fd : fds) {
        looked.push_back({fd, POLLIN, 0});
    }
    std::vector<bool> gone(fds.size(), false);
    if (::poll(looked.data(), looked.size(), 0) > 0) {
        for (std::size_t i = 0; i < looked.size(); ++i) {
            gone[i] = (looked[i].revents & (POLLERR | POLLHUP)) != 0;
        }
    }
    return gone;
}
