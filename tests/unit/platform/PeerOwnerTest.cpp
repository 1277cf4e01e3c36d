// The owner of a loopback connection's far end from the kernel's socket table: ours, and one
// whose maker has closed it (none rather than root, whether closed before or after the
// accept). A client of another user is refused by the control server's own test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/PeerOwner.h"

namespace kesu {
namespace {

TEST(PeerOwner, OwnConnectionFromEitherEndAndNoneOnceClosed) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto dial = [&] {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return client;
    };

    int client = dial();
    int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    std::string why;
    EXPECT_EQ(peer::connectedPeerOwner(served, &why), ::geteuid()) << why;
    EXPECT_EQ(peer::connectedPeerOwner(client, &why), ::geteuid()) << why;
    ::close(client);
    // No process holds the far end any more, and the kernel may report root for it.
    EXPECT_EQ(peer::connectedPeerOwner(served, &why), std::nullopt);
    ::close(served);

    ::close(dial());
    served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(peer::connectedPeerOwner(served, &why), std::nullopt);
    ::close(served);
    ::close(listener);
    // Not a connection at all.
    EXPECT_EQ(peer::connectedPeerOwner(-1, &why), std::nullopt);
}

}  // namespace
}  // namespace kesu
