// The discovery sockets with real datagrams on loopback: bounds, failed set-up, rebuilds and
// closing from any thread. Hearing phones and being heard is DiscoveryE2E's.
#include <future>
#include <thread>

#include "DiscoveryFixture.h"
#include "core/EventLoop.h"
#include "discovery/SsdpSocketManager.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

using SsdpSocketTest = test::DiscoveryTest;

// A datagram over the bound is dropped whole; deleting closes the socket even while someone
// still holds it; a socket whose set-up failed stays silent.
TEST_F(SsdpSocketTest, OversizedDatagramsAreDroppedAndDeadSocketsStaySilent) {
    env.config().ssdpPort = test::freeUdpPort();
    env.config().ssdpMaxDatagram = 1024;
    test::Recorder pcHeard;
    SsdpSocketManager pc(loop, pcHeard.receiver());
    pc.createSocket("lo");
    const std::shared_ptr<SsdpSocket> socket = pc.socket();
    ASSERT_TRUE(socket && socket->isReceiving());

    SsdpSocket phone(loop, "lo");  // sends to the group over loopback
    ASSERT_TRUE(phone.sendMsg(std::string(1500, 'x')) && phone.sendMsg(""));
    const auto heard = pcHeard.waitFor(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "");
    EXPECT_FALSE(socket->sendMsg(std::string("\xff\xfe")));  // not UTF-8

    pc.deleteSocket();
    EXPECT_FALSE(pc.sendResponseData("n", "id", "acc", "open", "svc"));
    EXPECT_TRUE(socket->isSocketNull());
    EXPECT_FALSE(socket->sendMsg("late"));

    // An adapter gone before its socket is set up: created and bound, it neither hears nor
    // sends (without its interface the system would send through another adapter).
    SsdpSocket missing(loop, "kf-none0");
    EXPECT_FALSE(missing.isReceiving() || missing.isSocketNull() || missing.sendMsg("hello"));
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
    ASSERT_TRUE(SsdpSocket(loop, "lo").sendMsg("ping"));
    ASSERT_EQ(closedItself.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(selfClosing.isSocketNull());
}

}  // namespace
}  // namespace kesu
