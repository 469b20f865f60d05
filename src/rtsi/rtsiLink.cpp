// Liveness of a controller connection. A controller that vanishes without closing (power cut,
// cable pulled, host frozen) would otherwise leave a blocking connect waiting for minutes and
// an open connection for hours, and bytes queued in the kernel would reach the controller in a
// burst once the link came back. Each call here is a thin wrapper of one socket call; none of
// them adds or changes a byte on the wire.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#include "rtsi/rtsi.h"

using boost::asio::ip::tcp;

namespace {

Rtsi::ErrorCode systemError(int code) { return Rtsi::ErrorCode(code, boost::system::system_category()); }

// poll, restarted when a signal interrupts it.
int pollOne(int fd, short events, int timeoutMs) {
    pollfd watch{fd, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

Rtsi::Outcome setTcpOption(int fd, int option, int value) {
    if (::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0) {
        return systemError(errno);
    }
    return {};
}

}  // namespace

// A non-blocking connect and a bounded wait: a host that drops packets would otherwise hold a
// blocking connect for about two minutes.
Rtsi::Outcome Rtsi::connectEndpoint(const tcp::endpoint& endpoint) {
    const int fd = socket_->native_handle();
    ErrorCode ec;
    socket_->non_blocking(true, ec);
    if (ec) {
        return ec;
    }
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
        return {};
    }
    if (errno != EINPROGRESS) {
        return systemError(errno);
    }
    const int ready = pollOne(fd, POLLOUT, timings_.connectTimeoutMs);
    if (ready == 0) {
        return ErrorCode(boost::asio::error::timed_out);
    }
    if (ready < 0) {
        return systemError(errno);
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        return systemError(failure);
    }
    return {};
}

// Address reuse, no Nagle delay, blocking mode, keep-alive; then the keep-alive timings and a
// user time-out, so that a vanished controller is noticed within seconds, not hours.
Rtsi::Outcome Rtsi::applySocketOptions() {
    ErrorCode ec;
    socket_->set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) {
        socket_->set_option(tcp::no_delay(true), ec);
    }
    if (!ec) {
        socket_->non_blocking(false, ec);
    }
    if (!ec) {
        socket_->set_option(boost::asio::socket_base::keep_alive(true), ec);
    }
    if (ec) {
        return ec;
    }
    const int fd = socket_->native_handle();
    const std::pair<int, int> options[] = {{TCP_KEEPIDLE, timings_.keepIdleS},
                                           {TCP_KEEPINTVL, timings_.keepIntervalS},
                                           {TCP_KEEPCNT, timings_.keepCount},
                                           {TCP_USER_TIMEOUT, static_cast<int>(timings_.userTimeoutMs)}};
    for (const auto& [option, value] : options) {
        if (Outcome set = setTcpOption(fd, option, value); !set) {
            return set;
        }
    }
    return {};
}

bool Rtsi::waitForData(int timeoutMs) {
    if (!socket_->is_open()) {
        return false;
    }
    // A hang-up or an error also wakes the wait; the receive that follows reports it.
    return pollOne(socket_->native_handle(), POLLIN, timeoutMs) > 0;
}

int Rtsi::unacknowledgedBytes() {
    if (!socket_->is_open()) {
        return -1;
    }
    int queued = 0;
    // SIOCOUTQ: bytes in the send queue not yet acknowledged by the peer (sent or not).
    if (::ioctl(socket_->native_handle(), SIOCOUTQ, &queued) != 0) {
        return -1;
    }
    return queued;
}

int Rtsi::unsentBytes() {
    if (!socket_->is_open()) {
        return -1;
    }
    int unsent = 0;
    // SIOCOUTQNSD: bytes in the send queue that have not been sent yet.
    if (::ioctl(socket_->native_handle(), SIOCOUTQNSD, &unsent) != 0) {
        // A system that does not know the request (a user-mode emulator) cannot tell: nothing
        // counts as unsent, and the unacknowledged bytes and their age still hold the stream
        // back. Only a socket that fails the request is gone.
        return errno == ENOSYS || errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP ? 0 : -1;
    }
    return unsent;
}

Rtsi::Outcome Rtsi::awaitReadable(std::chrono::steady_clock::time_point deadline) {
    if (!socket_->is_open()) {
        return ErrorCode(boost::asio::error::bad_descriptor);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (leftMs <= 0) {
        return ErrorCode(boost::asio::error::timed_out);
    }
    const int ready = pollOne(socket_->native_handle(), POLLIN, static_cast<int>(std::min<long long>(leftMs, 1 << 30)));
    if (ready == 0) {
        return ErrorCode(boost::asio::error::timed_out);
    }
    if (ready < 0) {
        return systemError(errno);
    }
    return {};  // data, or a hang-up or error that the receive reports
}

void Rtsi::dropUnsentOnClose() {
    if (!socket_->is_open()) {
        return;
    }
    // Linger on with a time of 0: close sends a reset and discards the queue.
    const linger reset{1, 0};
    ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}
