// The discovery sockets with real datagrams on loopback: bounds, failed set-up, rebuilds and
// closing from any thread. Hearing phones and being heard is DiscoveryE2E's.
#include <net/if.h>

#include <future>
#include <thread>

#include "DiscoveryFixture.h"
#include "core/EventLoop.h"
#include "discovery/SsdpSocketManager.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

// A phone on this machine: sends to the group over the loopback interface from 127.0.0.1.
class LoopbackPhone {
public:
    explicit LoopbackPhone(int port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ip_mreqn interface{};
        interface.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    }
    ~LoopbackPhone() { ::close(fd_); }
    bool send(const std::string& text) const {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(static_cast<std::uint16_t>(port_));
        group.sin_addr.s_addr = htonl(0xEFFFFFFA);  // 239.255.255.250
        return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
               static_cast<ssize_t>(text.size());
    }

private:
    int fd_ = -1;
    int port_;
};

using SsdpSocketTest = test::DiscoveryTest;

// A datagram over the bound is dropped whole; deleting closes the socket even while someone
// still holds it.
TEST_F(SsdpSocketTest, OversizedDatagramsAreDroppedAndDeleteClosesAHeldSocket) {
    env.config().ssdpPort = test::freeUdpPort();
    env.config().ssdpMaxDatagram = 1024;
    test::Recorder pcHeard;
    SsdpSocketManager pc(loop, pcHeard.receiver());
    pc.createSocket("lo");
    const std::shared_ptr<SsdpSocket> socket = pc.socket();
    ASSERT_TRUE(socket && socket->isReceiving());

    LoopbackPhone phone(env.config().ssdpPort);
    ASSERT_TRUE(phone.send(std::string(1500, 'x')));
    ASSERT_TRUE(phone.send(""));
    const auto heard = pcHeard.waitFor(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].data, "");
    EXPECT_EQ(heard[0].host, "127.0.0.1");
    EXPECT_FALSE(socket->sendMsg(std::string("\xff\xfe")));  // not UTF-8

    pc.deleteSocket();
    EXPECT_FALSE(pc.sendResponseData("n", "id", "acc", "open", "svc"));
    EXPECT_TRUE(socket->isSocketNull());
    EXPECT_FALSE(socket->sendMsg("late"));
}

// An adapter gone before its socket is set up.
TEST_F(SsdpSocketTest, FailedSetUpLeavesASocketThatNeitherHearsNorSends) {
    env.config().ssdpPort = test::freeUdpPort();
    SsdpSocket missing(loop, "kf-none0");
    EXPECT_FALSE(missing.isReceiving());
    EXPECT_FALSE(missing.isSocketNull());  // created and bound: it exists
    // Without its interface the system would send through another adapter.
    EXPECT_FALSE(missing.sendMsg("hello"));
}

// Sockets sharing a port, rebuilt in a row, closed while another thread sends, and one
// closed from its own receiver (on the loop).
TEST_F(SsdpSocketTest, SharedPortRebuildsAndCloseFromAnyThread) {
    env.config().ssdpPort = test::freeUdpPort();
    test::Recorder keeper;
    SsdpSocket listener(loop, "lo", keeper.receiver());  // stays up across the rebuilds
    ASSERT_TRUE(listener.isReceiving());

    SsdpSocketManager manager(loop);
    for (int i = 0; i < 10; ++i) {
        manager.createSocket("lo");  // replaces, and so closes, the previous socket
        ASSERT_TRUE(manager.socket()->isReceiving()) << "rebuild " << i;
    }
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending.load()) manager.sendSearchData("x", "y", "z");
    });
    auto current = manager.socket();
    ASSERT_FALSE(keeper.waitFor(1).empty());
    current->close();  // while the sender thread keeps queueing
    manager.deleteSocket();
    sending.store(false);
    sender.join();
    EXPECT_TRUE(current->isSocketNull());

    std::atomic<SsdpSocket*> self{nullptr};
    std::promise<void> closedItself;
    SsdpSocket selfClosing(loop, "lo", [&](std::string_view, const std::string&, std::uint16_t) {
        if (SsdpSocket* s = self.exchange(nullptr)) {
            s->close();
            closedItself.set_value();
        }
    });
    self.store(&selfClosing);
    LoopbackPhone phone(env.config().ssdpPort);
    ASSERT_TRUE(phone.send("ping"));
    ASSERT_EQ(closedItself.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(selfClosing.isSocketNull());
}

}  // namespace
}  // namespace kesu
