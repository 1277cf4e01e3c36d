// Device-list reports against a stub PC suite on loopback that records what was posted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "discovery/DeviceExpirySweep.h"
#include "preconnect/PreconnectRegistry.h"
#include "reports/DeviceReports.h"
#include "support/Await.h"
#include "support/StubPcSuite.h"
#include "unit/discovery/DiscoveryFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

const char* const kLanPath = "/SSDPQueryAll";
const char* const kPreconnectPath = "/RH2RF_PUSH_GATT_CLIENT_LIST";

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

    // Waits for the n-th LAN list; other paths may come meanwhile.
    bool reports(std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (pcsuite.requestsTo(kLanPath).size() >= n) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !pcsuite.waitForRequests(pcsuite.requestCount() + 1, left))
                return pcsuite.requestsTo(kLanPath).size() >= n;
        }
    }
    std::string body(std::size_t i) const { return pcsuite.requestsTo(kLanPath).at(i).body; }

    test::StubPcSuite pcsuite;
    LanListReporter lan{table};
};

// Which table changes send the LAN list again, as the reporter hears them from the table.
TEST_F(DeviceReportsTest, OnlyNewAndGoneDevicesAndAccountGuideOpenIdChangesCount) {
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
    advance(31);
    table.sweep();
    EXPECT_TRUE(notified());  // gone
    EXPECT_TRUE(pcsuite.requestsTo(kLanPath).empty());
}

TEST_F(DeviceReportsTest, BurstGoesAsOneListAndTheThrottleHoldsTheNext) {
    env.config().reportDelay = 300ms;
    env.config().reportThrottle = 1h;
    hear("bbbb", "10.0.0.2");
    hear("aaaa", "10.0.0.1");
    ASSERT_TRUE(reports(1, 10s));
    EXPECT_EQ(body(0), "[" + element("61616161", "10.0.0.1") + ", " + element("62626262", "10.0.0.2") + "]");

    // The next change waits for the throttle; stop() ends that wait and nothing goes.
    hear("cccc", "10.0.0.3");
    EXPECT_FALSE(reports(2, 500ms));
    lan.stop();
    lan.notify();  // a stopped reporter ignores notifications
    EXPECT_FALSE(reports(2, 200ms));
}

TEST_F(DeviceReportsTest, ChangeWhileAListIsPostedGetsAFollowUp) {
    env.config().reportThrottle = 200ms;
    pcsuite.queueAnswer(kLanPath, {200, R"({"code":"000000"})", "application/json", 700ms});
    hear("aaaa", "10.0.0.1");
    ASSERT_TRUE(reports(1, 10s));  // its answer is still held back
    hear("bbbb", "10.0.0.2");
    hear("bbbb", "10.0.0.2", table, "139****1111");
    ASSERT_TRUE(reports(2, 10s));
    EXPECT_FALSE(reports(3, 600ms));  // one follow-up, not one per change
    EXPECT_EQ(body(0), "[" + element("61616161", "10.0.0.1") + "]");
    EXPECT_EQ(body(1), "[" + element("61616161", "10.0.0.1") + ", " + element("62626262", "10.0.0.2", "139****111") + "]");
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
    EXPECT_EQ(pcsuite.requestsTo(kPreconnectPath).at(0).body, "[]");
}

// The sweep of an empty table wakes at the next expiry, not on its (hour-long) period; a
// stopped sweep removes no more.
TEST_F(DeviceReportsTest, SweepWakesForTheNextExpiryOfAFreshlyFilledTable) {
    DeviceTable live{loop, 64, 0.2};  // the real clock
    DeviceExpirySweep expiry(loop, live);
    LanListReporter reporter(live);
    reporter.start(loop);
    expiry.start(1h);
    // The list with the device (unless it expired first), then the list without it.
    hear("aaaa", "10.0.0.1", live);
    auto emptied = [&] {
        const auto posted = pcsuite.requestsTo(kLanPath);
        return !posted.empty() && posted.back().body == "[]";
    };
    for (std::size_t n = 1; !emptied() && reports(n, 10s); ++n) {
    }
    EXPECT_TRUE(emptied());
    EXPECT_EQ(live.size(), 0u);
    expiry.stop();
    const std::size_t posted = pcsuite.requestsTo(kLanPath).size();
    hear("cccc", "10.0.0.1", live);
    ASSERT_TRUE(reports(posted + 1, 10s));
    EXPECT_FALSE(reports(posted + 2, 400ms));
    EXPECT_EQ(live.size(), 1u);
}

}  // namespace
}  // namespace kesu
