#pragma once

#include <span>
#include <string>
#include <vector>

// The service's sockets at the system's level, each call thin: taking a connection from the
// listening socket and setting it up, and one look at which clients have gone.

struct Accepted {
    int fd = -1;          // -1: no connection was waiting
    std::string address;  // the client's address as bytes (4 for IPv4, 16 for IPv6): whose places are whose
};

// The next connection waiting, non-blocking and closed on exec, with answers going out in one
// write each and the kernel's buffers for it bounded.
Accepted acceptNext(int listeningFd);

// For each descriptor, whether its client has gone (reset the connection, or closed it and
// everything is read): one poll of them all, not waiting.
std::vector<bool> goneClients(std::span<const int> fds);
