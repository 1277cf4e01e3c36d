// The adapter monitor over the fake platform: events and socket rebuilds, the silent-network
// rebuild, the rebuild pause, the discovery start-up's stop and the kernel's link notices.
// The discovery sockets with real datagrams on loopback: bounds, failed set-up, rebuilds and
// closing from any thread. Announcing across namespaces is DiscoveryE2E's.
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "DiscoveryFixture.h"
#include "discovery/KesuAdapterManager.h"
#include "discovery/ServiceWorker.h"
#include "discovery/SsdpSocketManager.h"
#include "support/NetNs.h"
#include "unit/events/EventRecorder.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

using Events = test::EventRecorder::Events;
using test::Adapter;

class AdapterMonitor : public test::DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        // The kf-* interfaces do not exist: their sockets bind but never join nor send.
        env.config().ssdpPort = test::freeUdpPort();
        env.config().ssdpRebuildPause = 0ms;
        bus.addObserver(events);
    }

    std::shared_ptr<test::EventRecorder> events = std::make_shared<test::EventRecorder>();
    EventPublisher bus;
};

const Adapter kWlan{"Wi-Fi", "kf-wlan0", "192.168.5.2"};
const Adapter kEth{"Ethernet", "kf-eth0", "10.1.1.2"};

// One monitor through adapters plugged, unplugged, readdressed, moved and Wi-Fi powered off/on:
// the events of each check, the sockets kept, and the sockets rebuilt (the old one closed).
TEST_F(AdapterMonitor, AdapterChangesGiveTheirEventsAndRebuildOnlyTheirSockets) {
    fake->setWifiPowerOn(true);
    network({kWlan, kEth});
    KesuAdapterManager monitor(loop, bus, table);
    EXPECT_TRUE(events->take().empty());  // start opens a socket per adapter silently
    EXPECT_EQ(table.lastOwnEcho(), clock.now());

    const Adapter wlan9{"Wi-Fi", "kf-wlan0", "192.168.5.9"}, wlanNoIp{"Wi-Fi", "kf-wlan0", ""};
    const Adapter eth1{"Ethernet", "kf-eth1", "10.1.1.7"}, eth2{"Ethernet", "kf-eth2", "10.1.1.7"};
    struct Step {
        std::vector<Adapter> net;
        bool wifi;
        Events events;
        Names sockets, rebuilt, kept;
    };
    const std::string change = "NetworkChangeEvent", wiredOff = "WiredNetDisconnectEvent",
                      wiredOn = "WiredNetConnectEvent", wlanOff = "WlanNetDisconnectEvent", wlanOn = "WlanNetConnectEvent";
    const Names both{"kf-eth0", "kf-wlan0"}, wlanOnly{"kf-wlan0"}, ethOnly{"kf-eth0"};
    const std::vector<Step> steps = {
        {{kWlan, kEth}, true, {"WifiOpenEvent"}, both, {}, both},
        {{kWlan}, true, {change, wiredOff}, wlanOnly, ethOnly, {}},
        {{kWlan, kEth}, true, {change, wiredOn}, both, {}, {}},
        {{wlan9, kEth}, true, {change, wlanOff, wlanOn}, both, wlanOnly, ethOnly},
        // Losing the address keeps the adapter and a socket on it; getting one back connects.
        {{wlan9, {"Ethernet", "kf-eth0", ""}}, true, {change, wiredOff}, both, {}, {}},
        {{wlan9, kEth}, true, {change, wiredOn}, both, {}, {}},
        // The radio goes off, the interface stays without its address; then it disappears too.
        {{wlanNoIp, kEth}, false, {"WifiCloseEvent", change, wlanOff}, both, {}, {}},
        {{kEth}, false, {change, wlanOff}, ethOnly, {}, {}},
        {{kWlan, kEth}, true, {"WifiOpenEvent", change, wlanOn}, both, {}, {}},
        // The socket follows its adapter to another interface; with the same address no event.
        {{kWlan, eth1}, true, {change, wiredOff, wiredOn}, {"kf-eth1", "kf-wlan0"}, ethOnly, wlanOnly},
        {{kWlan, eth2}, true, {}, {"kf-eth2", "kf-wlan0"}, {}, {}},
        {{kWlan}, true, {change, wiredOff}, wlanOnly, {}, {}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = steps[i];
        std::map<std::string, std::shared_ptr<SsdpSocketManager>> before;
        for (const std::string& name : monitor.socketInterfaces()) before[name] = monitor.managerFor(name);
        fake->setWifiPowerOn(s.wifi);
        network(s.net);
        monitor.checkNetWorkStatus();
        EXPECT_EQ(events->take(), s.events);
        EXPECT_EQ(monitor.socketInterfaces(), s.sockets);
        for (const std::string& name : s.rebuilt) {
            EXPECT_FALSE(before.at(name)->socket()) << name;  // closed, not just forgotten
            EXPECT_NE(monitor.managerFor(name), before.at(name)) << name;
        }
        for (const std::string& name : s.kept) EXPECT_EQ(monitor.managerFor(name), before.at(name)) << name;
    }
}

TEST_F(AdapterMonitor, SilentNetworkRebuildsEverySocketOncePerTimeoutAndOwnEchoOnAnyAdapterPreventsIt) {
    network({kWlan, kEth});
    KesuAdapterManager monitor(loop, bus, table);
    auto sockets = [&] { return std::vector{monitor.managerFor("kf-wlan0"), monitor.managerFor("kf-eth0")}; };
    const auto first = sockets();
    advance(60.0);  // exactly the time-out: not yet
    monitor.checkNetWorkStatus();
    EXPECT_EQ(sockets(), first);

    advance(0.5);
    monitor.checkNetWorkStatus();
    const auto rebuilt = sockets();
    EXPECT_TRUE(rebuilt[0] != first[0] && rebuilt[1] != first[1] && !first[1]->socket());
    EXPECT_TRUE(events->take().empty());
    EXPECT_EQ(table.lastOwnEcho(), clock.now());  // reset once for the whole check
    monitor.checkNetWorkStatus();                 // the next check does not rebuild again
    EXPECT_EQ(sockets(), rebuilt);

    // An own echo 30 s ago keeps every socket, although the last rebuild is 70 s old.
    advance(40.0);
    table.markOwnEcho();
    advance(30.0);
    monitor.checkNetWorkStatus();
    EXPECT_EQ(sockets(), rebuilt);
}

// A rebuild closes at once and reopens on the loop after the pause, announcing straight away;
// a check during the pause does not rebuild again; an adapter removed meanwhile stays removed.
TEST_F(AdapterMonitor, RebuildPauseIsATimerAndTheReopenedSocketAnnounces) {
    env.config().ssdpRebuildPause = 1s;
    network({{"Ethernet", "lo", ""}});
    test::Recorder heard;
    const std::string announcement = "RESPONSE * HTTP/1.1";
    KesuAdapterManager monitor(loop, bus, table, heard.receiver());
    const auto before = monitor.managerFor("lo");

    network({{"Ethernet", "lo", "127.0.0.1"}});
    monitor.checkNetWorkStatus();  // returns during the pause
    EXPECT_FALSE(before->socket());
    EXPECT_EQ(monitor.managerFor("lo"), before);  // still closed
    monitor.checkNetWorkStatus();                 // a check during the pause changes nothing
    EXPECT_EQ(monitor.managerFor("lo"), before);
    ASSERT_EQ(heard.waitFor(1, announcement).size(), 1u);
    ASSERT_NE(monitor.managerFor("lo"), before);
    EXPECT_TRUE(monitor.managerFor("lo")->socket()->isReceiving());

    // Readdressed then removed within one pause: nothing reopens (this timer fires after it).
    network({{"Ethernet", "lo", "127.0.0.2"}});
    monitor.checkNetWorkStatus();
    network({});
    monitor.checkNetWorkStatus();
    std::promise<void> pauseOver;
    boost::asio::steady_timer later(loop.context(), 1500ms);
    later.async_wait([&](const boost::system::error_code&) { pauseOver.set_value(); });
    ASSERT_EQ(pauseOver.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(monitor.socketInterfaces().empty());
    EXPECT_EQ(heard.waitFor(0, announcement).size(), 1u);
}

// The first pass runs at once; stop() ends a long period and rebuild pause; restart is fresh.
TEST_F(AdapterMonitor, ServiceWorkerStopsAtOnceAndStartsAfresh) {
    env.config().ssdpAnnouncePeriod = std::chrono::hours(1);
    env.config().ssdpRebuildPause = std::chrono::hours(1);
    env.config().ssdpSelfEchoTimeout = 0ms;  // every check rebuilds...
    struct TickingClock : SteadyClock {       // ...as each reading of the clock is a second later
        time_point now() const override { return time_point(std::chrono::seconds(++ticks)); }
        mutable std::atomic<int> ticks{0};
    } ticking;
    DeviceTable ticked(loop, 64, 30.0, ticking);
    fake->setWifiPowerOn(true);
    network({kEth});

    ServiceWorker worker(loop, bus, ticked);
    for (int round = 0; round < 2; ++round) {
        worker.start();
        ASSERT_TRUE(events->waitFor("WifiOpenEvent", 1, 10s));  // the check has begun
        worker.stop();
        EXPECT_FALSE(worker.isRunning() || worker.adapters());
        EXPECT_EQ(events->take(), (Events{"WifiOpenEvent"}));
    }
    worker.stop();  // a second stop is harmless
}

// The kernel's link notification triggers a check long before the (one hour) period.
TEST_F(AdapterMonitor, KernelChangeNotificationTriggersACheckAtOnce) {
    if (!test::NetNsLab::available()) GTEST_SKIP() << "network namespaces need root";
    test::NetNsLab lab("lc" + std::to_string(::getpid()), false);
    const std::string ns = lab.addNode("pc", 1).ns;  // loopback only
    ASSERT_TRUE(lab.ok()) << lab.error();
    env.config().ssdpAnnouncePeriod = std::chrono::hours(1);
    fake->setWifiPowerOn(true);
    network({});

    ServiceWorker worker(loop, bus, table);
    ASSERT_TRUE(test::NetNsLab::runIn(ns, [&] { worker.start(); }));
    ASSERT_TRUE(events->waitFor("WifiOpenEvent", 1, 10s));  // the first pass is over
    ASSERT_TRUE(worker.adapters()->socketInterfaces().empty());

    network({{"Ethernet", "kf-lc0", "10.77.9.1"}});
    ASSERT_TRUE(test::NetNsLab::ip("-n " + ns + " link add kf-lc0 type veth peer name kf-lc1"));
    ASSERT_TRUE(events->waitFor("WiredNetConnectEvent", 1, 10s));
    EXPECT_EQ(worker.adapters()->socketInterfaces(), (Names{"kf-lc0"}));
    worker.stop();
}

// A datagram over the bound is dropped whole; deleting closes the socket even while someone
// still holds it; a socket whose set-up failed stays silent.
TEST_F(AdapterMonitor, SocketsDropOversizedDatagramsAndDeadOnesStaySilent) {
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
TEST_F(AdapterMonitor, SocketsShareThePortAreRebuiltAndCloseFromAnyThread) {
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
