// Device-list reports against a stub PC suite on loopback that records what was posted.
#include "preconnect/PreconnectRegistry.h"
#include "reports/DeviceReports.h"
#include "support/Await.h"
#include "support/StubPcSuite.h"
#include "unit/discovery/DiscoveryFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

const char* const kLanPath = "/SSDPQueryAll";

// The list element the PC suite receives for phoneBody(id) heard from `ip`.
std::string element(const std::string& hexId, const std::string& ip, const std::string& account = "138****000") {
    return R"({"account":")" + account + R"(","deviceId":")" + hexId +
           R"(","deviceName":"X1 Pro","deviceType":"phone","guide":"G1","ip":[")" + ip +
           R"("],"isAccountFull":false,"isDeviceNameFull":true,"isOpenIdSame":true,"openId":"openid-of-this-pc"})";
}

class DeviceReportsTest : public test::DiscoveryTest {
protected:
    void SetUp() override {
        test::DiscoveryTest::SetUp();
        pcsuite.pointPcsuiteHere(env.config());
        env.config().httpWaitTimeout = 5s;
        env.config().reportDelay = 20ms;
        env.config().reportThrottle = 100ms;
        fake->addAdapter("Ethernet", "eth0", "aa:bb:cc:dd:ee:01", "192.168.1.20");
        lan.start(loop);
    }


    test::StubPcSuite pcsuite;
    LanListReporter lan{table};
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
    Json body = test::phoneBody("abcd");
    struct Case {
        const char* name;
        const char* key;  // the member the announcement changes (cumulative)
        Json value;
        std::string ip, pcOpenId;
        bool sent;
    };
    const Case cases[] = {
        {"new", "", nullptr, "10.0.0.1", "openid-of-this-pc", true},
        {"same values, another address", "", nullptr, "10.0.0.9", "openid-of-this-pc", false},
        {"account", "account", "139****1111", "10.0.0.9", "openid-of-this-pc", true},
        {"the name alone", "deviceName", "Renamed", "10.0.0.9", "openid-of-this-pc", false},
        {"guide", "pcCustomizedData", "G2", "10.0.0.9", "openid-of-this-pc", true},
        {"openId", "openId", "other", "10.0.0.9", "openid-of-this-pc", true},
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
// on; neither list while exactly two of the PC suite's processes run; the pre-connect list has
// no network test (its elements are checked end to end). A PC suite that is down is
// PcsuiteRequestTest's.
TEST_F(DeviceReportsTest, NetworkAndApplicationTests) {
    env.config().reportThrottle = 0ms;
    lan.stop();
    hear("aaaa");
    const std::string app = DeviceListReporter::pcsuiteAppName;
    PreconnectRegistry registry{loop};
    PreconnectListReporter preconnect(registry);
    const NetworkService wlan{"Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:02"}, eth{"Ethernet", "eth1", "aa:bb:cc:dd:ee:03"};
    struct Case {
        std::vector<NetworkService> net;
        bool wifi;
        std::vector<std::string> apps;
        bool lanSent, preconnectSent;
    };
    for (const Case& c : {Case{{wlan}, false, {app}, false, true}, Case{{wlan}, true, {app}, true, true},
                          Case{{eth}, false, {app}, true, true}, Case{{eth}, false, {app, "bash", app}, false, false},
                          Case{{}, false, {app}, false, true}}) {
        fake->setNetworkServices(c.net);
        fake->setWifiPowerOn(c.wifi);
        fake->setRunningApplicationNames(c.apps);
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
