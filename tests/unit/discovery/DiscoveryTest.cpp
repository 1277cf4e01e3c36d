// Discovery: the announcement's wire text, both parsers with their masking and ids,
// classification of received datagrams (a payload that is not strict base64 is dropped) and
// insertion into the table. The device table: the strict 30-second expiry on the monotonic
// clock (wall-clock steps change nothing), the bound with eviction of the oldest entry,
// concurrent use. The adapter monitor over the fake platform: events and socket rebuilds, the
// silent-network rebuild, the rebuild pause, the discovery start-up's stop and the kernel's
// link notices. The discovery sockets with real datagrams on loopback: bounds, failed set-up,
// rebuilds and closing from any thread. Then the device lists the PC suite is told, against a
// stub PC suite on loopback that records what was posted. Announcing across namespaces is
// DiscoveryE2E's, arbitrary datagrams ssdp_fuzz's.
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>
#include <tuple>

#include "core/SteadyClock.h"
#include "core/TimeUtil.h"
#include "discovery/Base64.h"
#include "discovery/KesuAdapterManager.h"
#include "discovery/ServiceWorker.h"
#include "discovery/SsdpMessage.h"
#include "discovery/SsdpSocketManager.h"
#include "platform/SystemInfo.h"
#include "reports/DeviceReports.h"
#include "support/NetNs.h"
#include "unit/UnitSupport.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

// A phone's announcement body (current format) as phones send it.
Json phoneBody(const std::string& id, const std::string& account = "138****0000",
               const std::string& name = "kesu X1 Pro") {
    return Json{{"deviceName", name},    {"deviceId", id},          {"openId", "openid-of-pc"},
                {"account", account},    {"deviceType", "mobile"},  {"pcCustomizedData", "G1"},
                {"serviceRecord", "com.kesu.pcsuite.SERVICE--com.kesu.share.CONNECT_PC"}};
}

// The datagram around an announcement body.
std::string announce(const Json& body) {
    return "RESPONSE * HTTP/1.1\r\nDATE:2024-05-01 10:00:00.000\r\ncompatGsonStr:" +
           base64::encode(json::compact(body)) + "\r\n";
}

// Keeps what a socket hears; waits for the n-th datagram.
class Recorder {
public:
    SsdpSocket::Receiver receiver() {
        return [this](std::string_view data, const std::string&, std::uint16_t) {
            std::lock_guard<std::mutex> l(m_);
            heard_.emplace_back(data);
            cv_.notify_all();
        };
    }
    // Waits (10 s at most) for `count` datagrams starting with `prefix`; returns those heard.
    std::vector<std::string> waitFor(std::size_t count, const std::string& prefix = "") {
        std::unique_lock<std::mutex> l(m_);
        std::vector<std::string> picked;
        cv_.wait_for(l, std::chrono::seconds(10), [&] {
            picked.clear();
            std::copy_if(heard_.begin(), heard_.end(), std::back_inserter(picked),
                         [&](const std::string& h) { return h.starts_with(prefix); });
            return picked.size() >= count;
        });
        return picked;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> heard_;
};

// One adapter of the fake machine; an empty ip is an adapter without an address.
struct Adapter {
    std::string kind;
    std::string name;
    std::string ip;
};

// The PC the tests talk for, a running loop with a device table of its own, a wall clock and a
// monotonic clock the test moves by hand.
class DiscoveryTest : public test::PcIdentityTest {
protected:
    static constexpr double kStart = 1714550400.0;  // the wall clock's reading when the test starts

    void SetUp() override {
        PcIdentityTest::SetUp();
        loop.start();
    }

    // Time passes: both clocks move.
    void advance(double s) {
        stepWallClock(s);
        clock.advance(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s)));
    }
    // The wall clock alone is set forward or back (NTP, a user's change).
    void stepWallClock(double s) {
        wallClock.advance(std::chrono::duration_cast<WallClock::Clock::duration>(std::chrono::duration<double>(s)));
    }

    // Replaces the fake machine's adapters and their addresses.
    void network(const std::vector<Adapter>& adapters) {
        std::vector<NetworkService> services;
        std::vector<InterfaceAddress> addresses;
        for (const Adapter& a : adapters) {
            services.push_back({a.kind, a.name, "02:00:00:00:00:0" + std::to_string(services.size())});
            if (!a.ip.empty()) addresses.push_back({a.name, a.ip, "255.255.255.0", true});
        }
        fake.setNetworkServices(services);
        fake.setInterfaceAddresses(addresses);
    }

    // The announcement of phoneBody(id) heard from `ip`, stored in `into`.
    void hear(const std::string& id, const std::string& ip, DeviceTable& into, const std::string& account = "138****0000") {
        SsdpMessage::insertResponseDevice(json::compact(phoneBody(id, account)), ip, "openid-of-pc", true, into);
    }
    void hear(const std::string& id, const std::string& ip = "10.0.0.1") { hear(id, ip, table); }

    test::ManualWallClock wallClock{WallClock::Clock::time_point(std::chrono::seconds(static_cast<long long>(kStart)))};
    ManualClock clock;  // the clock of durations
    DeviceTable table{loop, 64, 30.0, clock, wallClock};
};

using Handling = SsdpMessage::Handling;

const std::string kOld =
    "deviceId:AB12XYZ\r\nopenId:old-open\r\nserviceRecord:com.kesu.pcsuite.SERVICE\r\n"
    "deviceName:Living Room Tab\r\naccount:user\r\ndeviceType:pad\r\npcCustomizedData:7xyz\r\n";

using SsdpMessageTest = DiscoveryTest;

TEST_F(SsdpMessageTest, AnnouncementWireFormat) {
    const std::string msg = SsdpMessage::responseMessage("Off****-PC", "a1b2c3d4e5f6", "138****0000", "oid",
                                                         SsdpMessage::pcServiceRecord(), env.config());
    const std::string head = "RESPONSE * HTTP/1.1\r\nDATE:", stamp = "yyyy-MM-dd HH:mm:ss.SSS";
    ASSERT_TRUE(msg.starts_with(head) && msg.ends_with("\r\n")) << msg;
    EXPECT_TRUE(timeutil::parseLocal(msg.substr(head.size(), stamp.size()))) << msg;
    EXPECT_EQ(msg.substr(head.size() + stamp.size(), 16), "\r\ncompatGsonStr:") << msg;
    const std::string body = SsdpMessage::decodeCompatPayload(msg);
    EXPECT_EQ(body.find_first_of(" \n"), std::string::npos);  // compact
    EXPECT_EQ(Json::parse(body),
              (Json{{"deviceName", "Off****-PC"}, {"deviceId", "a1b2c3d4e5f6"}, {"openId", "oid"},
                    {"serviceRecord", "com.kesu.pcsuite.SERVICE--com.kesu.share.CONNECT_PC"},
                    {"port", 10191}, {"account", "138****0000"}, {"deviceType", "pc"}, {"extra", "null"}}));
}

// Both announcement formats: the "kesu" prefix is stripped, names and accounts of 7 characters
// or more are masked, the id is the hex of its first 4 characters; a malformed old format fails.
// Rows: old format or not, the text, and what is read: name|account|id|type, "(full)" after an
// unmasked value; "" when not parsed.
TEST(SsdpParse, BothFormatsMaskAndKey) {
    const auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    for (const auto& [old, text, expected] : std::vector<std::tuple<bool, std::string, std::string>>{
             {false, R"({"deviceName":"kesuABCDEFG","deviceType":"pad","account":42,"deviceId":"x"})",
              "ABC****EFG|(full)|78|pad"},  // an account that is no string reads as ""
             {false, R"({"deviceName":"kesu ABCDEF","account":"ABCDEFG","deviceType":"watch","deviceId":")"
                         "\xE8\xAE\xBE\xE5\xA4\x87" R"(12ZZ"})",
              "ABCDEF(full)|ABC****EFG|e8aebee5a4873132|phone"},
             {false, "{not json", "(full)|(full)||phone"},
             {true, kOld, "Liv****Tab|user(full)|41423132|pad"},
             {true, replaced(kOld, "\r\nopenId", "\r\nOPENID"), ""},
             {true, replaced(kOld, "pcCustomizedData:7xyz\r\n", "pcCustomizedData:"), ""},
             // The account's closing marker before its opening marker.
             {true, "deviceId:a\r\nopenId:o\r\nserviceRecord:s\r\ndeviceName:n\r\naccount\r\ndeviceType:mobile\r\n"
                    "account:x\r\npcCustomizedData:1", ""}}) {
        SsdpDevice d;
        const bool parsed = old ? SsdpMessage::parserOldResponseData(text, d) : SsdpMessage::parserResponseData(text, d);
        const auto full = [](bool f) { return f ? "(full)" : ""; };
        EXPECT_EQ(parsed ? d.deviceName + full(d.isDeviceNameFull) + "|" + d.account + full(d.isAccountFull) + "|" +
                               d.deviceId + "|" + d.deviceType
                         : "",
                  expected)
            << text;
    }
}

TEST_F(SsdpMessageTest, DatagramClassification) {
    const std::string host = "10.77.0.5";
    // The PC's own announcement looped back: not stored, but it proves the socket hears; so
    // does a phone announcement that merely holds the PC's name somewhere.
    const std::string own = SsdpMessage::responseMessage(system.getLocalName(), "a1b2c3", "", "oid",
                                                         SsdpMessage::pcServiceRecord(), env.config());
    Json naming = phoneBody("ph02");
    naming["pcCustomizedData"] = "for Off****-PC";
    std::string split = announce(phoneBody("ph03"));  // a base64 payload broken over lines is joined again
    split.insert(split.find("compatGsonStr:") + 20, "\r\n");
    Json foreign = phoneBody("zz03"), pcBody = phoneBody("zz02");
    pcBody["deviceType"] = "pc";
    foreign["serviceRecord"] = "com.other.SERVICE";
    for (const auto& [datagram, from, handling] : std::vector<std::tuple<std::string, std::string, Handling>>{
             {announce(phoneBody("ph01")), host, Handling::currentFormat},
             {own, host, Handling::ignored},
             {split, host, Handling::currentFormat},
             // Old-format markers win over the current format.
             {kOld + "compatGsonStr:" + base64::encode("{}") + "\r\n", host, Handling::oldFormat},
             {announce(phoneBody("zz01")) + "\r\n", host, Handling::ignored},
             {announce(pcBody), host, Handling::ignored},
             {announce(foreign), host, Handling::ignored},
             {SsdpMessage::searchMessage("d", "o", "com.kesu.pcsuite.SERVICE", env.config()), host,
              Handling::ignored},
             {"", host, Handling::dropped},
             {announce(phoneBody("zz04")), "", Handling::dropped},
             {"deviceType:mobile com.kesu.pcsuite.SERVICE \xff", host, Handling::dropped},
             {"RESPONSE * HTTP/1.1\r\ncompatGsonStr:\r\n", host, Handling::dropped},
             {"RESPONSE * HTTP/1.1\r\ncompatGsonStr:e30*\r\n", host, Handling::dropped},
             {"compatGsonStr:" + base64::encode("{\"a\":\"\xc3\"}"), host, Handling::dropped}}) {
        EXPECT_EQ(SsdpMessage::handleDatagram(datagram, from, table, system.getLocalName(), env.account()), handling)
            << datagram;
    }
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.lastOwnEcho(), clock.now());
    advance(5);
    EXPECT_EQ(SsdpMessage::handleDatagram(announce(naming), host, table, system.getLocalName(), env.account()),
              Handling::currentFormat);
    EXPECT_EQ(table.lastOwnEcho(), clock.now());
}

// Ids alike in their first 4 characters share one entry, refreshed with the latest address
// alone; isOpenIdSame needs the PC's open id set as well as equal.
TEST_F(SsdpMessageTest, InsertionAndRefresh) {
    hear("abcd-1", "10.0.0.1");
    hear("abcd-2", "10.0.0.2");
    SsdpMessage::insertResponseDevice(json::compact(phoneBody("efgh")), "10.0.0.3", "", true, table);
    ASSERT_TRUE(table.lookup("61626364") && table.lookup("65666768"));
    EXPECT_EQ(table.lookup("61626364")->ip, std::vector<std::string>{"10.0.0.2"});
    EXPECT_FALSE(table.lookup("65666768")->isOpenIdSame);
}

using DeviceTableTest = DiscoveryTest;

// Expiry is strictly after 30 s on the monotonic clock: wall-clock steps (-1 h, +2 h) keep a
// phone announcing every 5 s and expire a silent one; the record keeps the wall-clock time.
TEST_F(DeviceTableTest, WallClockStepsNeitherExpireLiveDevicesNorKeepSilentOnes) {
    hear("live");
    hear("gone");
    for (int round = 1; round <= 6; ++round) {  // 30 s: "gone" is exactly at its expiry
        advance(5);
        if (round == 2) stepWallClock(-3600);
        if (round == 4) stepWallClock(+7200);
        hear("live");
        EXPECT_TRUE(table.sweep().empty()) << "round " << round;
    }
    EXPECT_TRUE(table.lookup("676f6e65"));
    advance(0.001);
    EXPECT_EQ(Json::parse(table.queryAll())["data"].size(), 1u);  // the query sweeps first
    EXPECT_FALSE(table.lookup("676f6e65"));
    const SsdpDevicePtr live = table.lookup("6c697665");
    ASSERT_TRUE(live);
    EXPECT_DOUBLE_EQ(live->lastUpdate, kStart + 3600 + 30);  // shown as the wall clock read it
}

TEST_F(DeviceTableTest, BoundEvictsTheOldest) {
    DeviceTable small(loop, 4, 30.0, clock);
    auto store = [&](const std::string& id) {
        auto d = std::make_shared<SsdpDevice>();
        d->deviceId = id;
        return small.store(d);
    };
    for (const std::string id : {"d0", "d1", "d2", "d3"}) {
        store(id);
        clock.advance(1s);
    }
    store("d0");  // d1 is now the one heard longest ago
    EXPECT_TRUE(store("d2").removed.empty());  // a present key never evicts
    const auto removed = store("n").removed;
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]->deviceId, "d1");
    store("m");  // another eviction: the table does not grow (under any input: fuzzed)
    EXPECT_EQ(small.size(), 4u);
    // A full table logs once.
    EXPECT_EQ(test::occurrences(test::todaysLog(), "[SsdpSafemap::insert] device table full (4 devices)"), 1);
}

// Writers, the sweep and readers at once; run under TSan. The bound holds throughout.
TEST_F(DeviceTableTest, ConcurrentUse) {
    DeviceTable shared(loop, 32, 30.0, clock);
    std::vector<std::future<void>> users;
    for (int t = 0; t < 3; ++t)
        users.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 400; ++i) hear(std::to_string(t) + "-" + std::to_string(i % 50), "10.0.0.1", shared);
        }));
    for (int i = 0; i < 200; ++i) {
        clock.advance(1s);
        shared.queryAll();
        EXPECT_LE(shared.size(), 32u);
    }
    for (auto& u : users) u.get();
}

using Names = std::vector<std::string>;
using Events = test::EventRecorder::Events;

class AdapterMonitor : public DiscoveryTest {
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
    fake.setWifiPowerOn(true);
    network({kWlan, kEth});
    KesuAdapterManager monitor(loop, bus, table, system, env.account(), env.config());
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
        fake.setWifiPowerOn(s.wifi);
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
    KesuAdapterManager monitor(loop, bus, table, system, env.account(), env.config());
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
    Recorder heard;
    const std::string announcement = "RESPONSE * HTTP/1.1";
    KesuAdapterManager monitor(loop, bus, table, system, env.account(), env.config(), heard.receiver());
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
    fake.setWifiPowerOn(true);
    network({kEth});

    ServiceWorker worker(loop, bus, ticked, system, env.account(), env.config());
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
    fake.setWifiPowerOn(true);
    network({});

    ServiceWorker worker(loop, bus, table, system, env.account(), env.config());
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
    Recorder pcHeard;
    SsdpSocketManager pc(loop, env.config(), pcHeard.receiver());
    pc.createSocket("lo");
    const std::shared_ptr<SsdpSocket> socket = pc.socket();
    ASSERT_TRUE(socket && socket->isReceiving());

    SsdpSocket phone(loop, env.config(), "lo");  // sends to the group over loopback
    ASSERT_TRUE(phone.sendMsg(std::string(1500, 'x')) && phone.sendMsg(""));
    EXPECT_EQ(pcHeard.waitFor(1), std::vector<std::string>{""});  // the oversized one never arrives
    EXPECT_FALSE(socket->sendMsg(std::string("\xff\xfe")));  // not UTF-8

    pc.deleteSocket();
    EXPECT_FALSE(pc.sendResponseData("n", "id", "acc", "open", "svc"));
    EXPECT_TRUE(socket->isSocketNull());
    EXPECT_FALSE(socket->sendMsg("late"));

    // An adapter gone before its socket is set up: created and bound, it neither hears nor
    // sends (without its interface the system would send through another adapter).
    SsdpSocket missing(loop, env.config(), "kf-none0");
    EXPECT_FALSE(missing.isReceiving() || missing.isSocketNull() || missing.sendMsg("hello"));
}

// Sockets sharing a port, rebuilt in a row, closed while another thread sends, and one
// closed from its own receiver (on the loop).
TEST_F(AdapterMonitor, SocketsShareThePortAreRebuiltAndCloseFromAnyThread) {
    Recorder keeper;
    SsdpSocket listener(loop, env.config(), "lo", keeper.receiver());  // stays up across the rebuilds
    ASSERT_TRUE(listener.isReceiving());

    SsdpSocketManager manager(loop, env.config());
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
    SsdpSocket selfClosing(loop, env.config(), "lo", [&](std::string_view, const std::string&, std::uint16_t) {
        if (SsdpSocket* s = self.exchange(nullptr)) {
            s->close();
            closedItself.set_value();
        }
    });
    self.store(&selfClosing);
    ASSERT_TRUE(SsdpSocket(loop, env.config(), "lo").sendMsg("ping"));
    ASSERT_EQ(closedItself.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(selfClosing.isSocketNull());
}

// The LAN list the PC suite is told.
const char* const kLanPath = "/SSDPQueryAll";

// The list element the PC suite receives for phoneBody(id) heard from `ip`.
std::string element(const std::string& hexId, const std::string& ip, const std::string& account = "138****000") {
    return R"({"account":")" + account + R"(","deviceId":")" + hexId +
           R"(","deviceName":"X1 Pro","deviceType":"phone","guide":"G1","ip":[")" + ip +
           R"("],"isAccountFull":false,"isDeviceNameFull":true,"isOpenIdSame":true,"openId":"openid-of-pc"})";
}

class DeviceReportsTest : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        pcsuite.pointPcsuiteHere(env.config());
        env.config().httpWaitTimeout = 5s;
        env.config().reportDelay = 20ms;
        env.config().reportThrottle = 100ms;
        fake.addAdapter("Ethernet", "eth0", "aa:bb:cc:dd:ee:01", "192.168.1.20");
        lan.start(loop);
    }

    test::StubPcSuite pcsuite;
    LanListReporter lan{table, system, env.config()};
};

// Which table changes send the LAN list again, as the reporter hears them from the table (a
// device gone is DiscoveryE2E's).
TEST_F(DeviceReportsTest, OnlyNewDevicesAndAccountGuideOpenIdChangesCount) {
    env.config().reportDelay = 1h;  // nothing is sent: a waiting report shows a notification
    auto notified = [&] {
        loop.call([] {});  // the table's change has been delivered
        const bool waiting = !lan.waitIdle(0ms);
        lan.cancel();
        return waiting;
    };
    Json body = phoneBody("abcd");
    struct Case {
        const char* name;
        const char* key;  // the member the announcement changes (cumulative)
        Json value;
        std::string ip, pcOpenId;
        bool sent;
    };
    const Case cases[] = {
        {"new", "", nullptr, "10.0.0.1", "openid-of-pc", true},
        {"same values, another address", "", nullptr, "10.0.0.9", "openid-of-pc", false},
        {"account", "account", "139****1111", "10.0.0.9", "openid-of-pc", true},
        {"the name alone", "deviceName", "Renamed", "10.0.0.9", "openid-of-pc", false},
        {"guide", "pcCustomizedData", "G2", "10.0.0.9", "openid-of-pc", true},
        {"openId", "openId", "other", "10.0.0.9", "openid-of-pc", true},
        {"isOpenIdSame", "", nullptr, "10.0.0.9", "other", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.key) body[c.key] = c.value;
        SsdpMessage::insertResponseDevice(json::compact(body), c.ip, c.pcOpenId, true, table);
        EXPECT_EQ(notified(), c.sent);
    }
    EXPECT_TRUE(pcsuite.requestsTo(kLanPath).empty());
}

// A burst goes as one list; changes while a list is posted get one follow-up; the throttle
// holds the next list, and stop() ends that wait with nothing sent. LAN lists are the only
// requests here.
TEST_F(DeviceReportsTest, BurstsAndChangesWhilePostingGoAsOneListEach) {
    env.config().reportDelay = 300ms;
    env.config().reportThrottle = 200ms;
    pcsuite.queueAnswer(kLanPath, {200, R"({"code":"000000"})", "application/json", 700ms});
    hear("bbbb", "10.0.0.2");
    hear("aaaa", "10.0.0.1");
    ASSERT_TRUE(pcsuite.waitForRequests(1, 10s));  // its answer is still held back
    hear("cccc", "10.0.0.3");
    hear("cccc", "10.0.0.3", table, "139****1111");
    ASSERT_TRUE(pcsuite.waitForRequests(2, 10s));
    EXPECT_FALSE(pcsuite.waitForRequests(3, 600ms));  // one follow-up, not one per change
    const std::string ab = element("61616161", "10.0.0.1") + ", " + element("62626262", "10.0.0.2");
    const auto lists = pcsuite.requestsTo(kLanPath);
    EXPECT_EQ(lists.at(0).body, "[" + ab + "]");
    EXPECT_EQ(lists.at(1).body, "[" + ab + ", " + element("63636363", "10.0.0.3", "139****111") + "]");

    env.config().reportThrottle = 1h;
    hear("dddd", "10.0.0.4");
    EXPECT_FALSE(pcsuite.waitForRequests(3, 500ms));
    lan.stop();
    lan.notify();  // a stopped reporter ignores notifications
    EXPECT_FALSE(pcsuite.waitForRequests(3, 200ms));
}

// The LAN list goes only with an Ethernet adapter (even without an address) or Wi-Fi switched
// on; neither list while exactly two of the PC suite's processes run (none or three count as
// running); the pre-connect list has no network test (its elements are checked end to end). A PC suite that is down is
// PcsuiteRequestTest's.
TEST_F(DeviceReportsTest, NetworkAndApplicationTests) {
    env.config().reportThrottle = 0ms;
    lan.stop();
    hear("aaaa");
    const std::string app = DeviceListReporter::pcsuiteAppName;
    PreconnectRegistry registry{loop, system, env.account(), env.config()};
    PreconnectListReporter preconnect(registry, env.config());
    const NetworkService wlan{"Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:02"}, eth{"Ethernet", "eth1", "aa:bb:cc:dd:ee:03"};
    struct Case {
        std::vector<NetworkService> net;
        bool wifi;
        std::vector<std::string> apps;
        bool lanSent, preconnectSent;
    };
    for (const Case& c : {Case{{wlan}, false, {app}, false, true}, Case{{wlan}, true, {app}, true, true},
                          Case{{eth}, false, {app}, true, true}, Case{{eth}, false, {app, "bash", app}, false, false},
                          Case{{eth}, false, {app, app, app}, true, true}, Case{{eth}, false, {}, true, true},
                          Case{{}, false, {app}, false, true}}) {
        fake.setNetworkServices(c.net);
        fake.setWifiPowerOn(c.wifi);
        fake.setRunningApplicationNames(c.apps);
        const std::size_t before = pcsuite.requestCount();
        EXPECT_EQ(test::awaitOn(loop, lan.send(loop, pcsuite.baseUrl() + "SSDPQueryAll")), c.lanSent);
        EXPECT_EQ(test::awaitOn(loop, preconnect.send(loop, pcsuite.baseUrl() + "RH2RF_PUSH_GATT_CLIENT_LIST")),
                  c.preconnectSent);
        EXPECT_EQ(pcsuite.requestCount() - before, std::size_t(c.lanSent + c.preconnectSent));
    }
    EXPECT_EQ(pcsuite.requestsTo("/RH2RF_PUSH_GATT_CLIENT_LIST").at(0).body, "[]");
}

}  // namespace
}  // namespace kesu
