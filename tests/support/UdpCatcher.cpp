/*
 * Holds a UDP socket bound to an ephemeral loopback port for a test to read. The constructor
 * throws when binding fails, receive polls up to the time-out and then reads one datagram, and the
 * destructor closes only a valid descriptor.
 */
#include "support/UdpCatcher.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/TestSupport.h"

namespace kesu::test {

UdpCatcher::UdpCatcher() {
    fd_ = boundLoopbackSocket(SOCK_DGRAM, port_);
    if (fd_ < 0) throw std::runtime_error("UdpCatcher: no bound socket");
}

UdpCatcher::~UdpCatcher() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> UdpCatcher::receive(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<char> buffer(65536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace kesu::test
