// The discovery sockets with real datagrams on loopback: bounds, failed set-up, rebuilds and
// closing from any thread; across network namespaces, the announcement on every adapter.
#include <net/if.h>

#include <future>
#include <thread>

#include "DiscoveryFixture.h"
#include "core/EventLoop.h"
#include "discovery/KesuAdapterManager.h"
#include "events/EventPublisher.h"
#include "discovery/SsdpSocketManager.h"
#include "support/NetNs.h"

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

TEST_F(SsdpSocketTest, FailedSetUpIsLoggedAndLeavesASocketThatNeitherHearsNorSends) {
    env.config().ssdpPort = test::freeUdpPort();
    {
        SsdpSocket missing(loop, "kf-none0");
        EXPECT_FALSE(missing.isReceiving());
        EXPECT_FALSE(missing.isSocketNull());  // created and bound: it exists
        // Without its interface the system would send through another adapter.
        EXPECT_FALSE(missing.sendMsg("hello"));
    }

    env.config().ssdpGroup = "10.77.0.9";  // not a multicast group
    SsdpSocket notAGroup(loop, "lo");
    EXPECT_FALSE(notAGroup.isReceiving());
    EXPECT_FALSE(notAGroup.sendMsg("hello"));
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

// The PC's namespace with two adapters (kf-a0 10.77.0.1, kf-b0 10.77.0.5), each a veth pair
// to a phone's namespace (kf-a1 .2, kf-b1 .6); only kf-a0 of the PC has a multicast route.
class NetnsLab {
public:
    ~NetnsLab() {
        for (const char* role : {"pc", "pa", "pb"}) test::NetNsLab::ip("netns del " + ns(role));
    }
    std::string ns(const std::string& role) const { return "kesu-f-" + std::to_string(::getpid()) + "-" + role; }

    // Empty when the lab is up, else what failed.
    std::string up() {
        const std::string pc = "-n " + ns("pc") + " ", pa = "-n " + ns("pa") + " ", pb = "-n " + ns("pb") + " ";
        for (const std::string& step :
             {"netns add " + ns("pc"), "netns add " + ns("pa"), "netns add " + ns("pb"), pc + "link set lo up",
              pa + "link set lo up", pb + "link set lo up",
              pc + "link add kf-a0 type veth peer name kf-a1 netns " + ns("pa"),
              pc + "link add kf-b0 type veth peer name kf-b1 netns " + ns("pb"), pc + "addr add 10.77.0.1/30 dev kf-a0",
              pc + "addr add 10.77.0.5/30 dev kf-b0", pa + "addr add 10.77.0.2/30 dev kf-a1",
              pb + "addr add 10.77.0.6/30 dev kf-b1", pc + "link set kf-a0 up", pc + "link set kf-b0 up",
              pa + "link set kf-a1 up", pb + "link set kf-b1 up", pc + "route add 224.0.0.0/4 dev kf-a0",
              pa + "route add 224.0.0.0/4 dev kf-a1", pb + "route add 224.0.0.0/4 dev kf-b1"}) {
            if (!test::NetNsLab::ip(step)) return "ip " + step + " failed";
        }
        return "";
    }

    // Runs `make` on a thread that entered namespace `role`: sockets it creates live there.
    template <class F>
    auto inside(const std::string& role, F make) -> decltype(make()) {
        decltype(make()) made{};
        test::NetNsLab::runIn(ns(role), [&] { made = make(); });
        return made;
    }
};

// What the phones hear and send is DiscoveryE2E's, over one adapter; here two adapters.
TEST_F(SsdpSocketTest, NetnsTheAnnouncementLeavesOnEveryAdapterFromItsAddress) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NetnsLab lab;
    if (const std::string failed = lab.up(); !failed.empty()) GTEST_SKIP() << failed;
    // The real discovery port: nothing else listens inside these namespaces.
    test::Recorder phoneA, phoneB;
    auto socketA = lab.inside("pa", [&] { return std::make_unique<SsdpSocket>(loop, "kf-a1", phoneA.receiver()); });
    auto socketB = lab.inside("pb", [&] { return std::make_unique<SsdpSocket>(loop, "kf-b1", phoneB.receiver()); });
    ASSERT_TRUE(socketA && socketA->isReceiving() && socketB && socketB->isReceiving());

    // Although only kf-a0 has a multicast route.
    network({{"Wi-Fi", "kf-a0", "10.77.0.1", "255.255.255.252"}, {"Ethernet", "kf-b0", "10.77.0.5", "255.255.255.252"}});
    EventPublisher bus;
    auto monitor = lab.inside("pc", [&] { return std::make_unique<KesuAdapterManager>(loop, bus, table); });
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->socketInterfaces(), (std::vector<std::string>{"kf-a0", "kf-b0"}));
    monitor->sendSsdp();
    const auto pcOnA = phoneA.waitFor(1);
    const auto pcOnB = phoneB.waitFor(1);
    ASSERT_EQ(pcOnA.size(), 1u);
    ASSERT_EQ(pcOnB.size(), 1u);
    EXPECT_EQ(pcOnA[0].host, "10.77.0.1");
    EXPECT_EQ(pcOnB[0].host, "10.77.0.5");
}

}  // namespace
}  // namespace kesu
