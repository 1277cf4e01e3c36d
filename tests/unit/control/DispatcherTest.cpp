// Every control event's answer and side effects: the PC suite is a stub HTTP server, the
// push client a UDP socket on loopback, the platform a fake.
#include <gtest/gtest.h>

#include "account/DataInstance.h"
#include "connect/AllowWindow.h"
#include "platform/fake/FakePlatform.h"
#include "support/StubPcSuite.h"
#include "support/UdpCatcher.h"
#include "unit/UnitHelpers.h"
#include "unit/events/EventRecorder.h"
#include "connect/ConnectionArbiter.h"
#include "connect/ConnectionState.h"
#include "core/Log.h"
#include "support/TestSupport.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using test::control;
using Events = test::EventRecorder::Events;

// Fixture shared by every dispatch test: it wipes shared state and the account, points PC suite
// calls at the stub and push datagrams at the UDP catcher, then records published events. TearDown
// undoes the registration and the reset so the next test starts the same way.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from the same shared state, whatever earlier tests left behind.
        test::resetSharedStateForTest();
        // The whole account record is replaced with a default one, so checks on openid, token or
        // history ids start from known values.
        dataInstance().update([](databaseParam& p) { p = databaseParam(); });
        pcsuite.pointPcsuiteHere(env.config());
        // Push datagrams go to the catcher's port, so push.receive sees what the service sends.
        env.config().pushClientUdpPort = push.port();
        env.config().preconnectScanWait = 50ms;
        env.config().httpWaitTimeout = 5s;
        // The recorder is registered after configuration, so each test's event list starts empty.
        EventPublisher::instance().addObserver(events);
    }
    void TearDown() override {
        // Observers go first, so the singleton publisher keeps no pointer to this fixture's
        // recorder into the next test.
        EventPublisher::instance().clearObservers();
        test::resetSharedStateForTest();
        // The account test also closes the log before reading it back.
        Log::closeLog();
    }
    // Builds an answer with no "data" key; for example em(0, "Close") is
    // {"error":0,"error_message":"Close"}.
    static Json em(int error, const std::string& message) { return {{"error", error}, {"error_message", message}}; }

    test::HermeticEnv env;
    ScopedFakePlatform fake;
    test::StubPcSuite pcsuite;
    test::UdpCatcher push;
    // Held through a shared pointer because that is how addObserver takes it.
    std::shared_ptr<test::EventRecorder> events = std::make_shared<test::EventRecorder>();
};

// Events with no answer, unknown names and an empty body all give an empty reply body.
TEST_F(Dispatch, SimpleAnswers) {
    for (const char* empty : {"queryAll", "stopSSDPScan", "openWifi", "unknown", "LaunchSuccess", "AlreadyStart", "noSuchEvent"})
        EXPECT_EQ(HttpService::handleBody(Json({{"event", empty}}).dump()), "") << empty;
    EXPECT_EQ(HttpService::handleBody(""), "");
    EXPECT_EQ(control("HeartBeat"), Json({{"error", 0}, {"error_message", ""}, {"data", "Alive"}}));
    EXPECT_EQ(control("startSSDPScan"), Json({{"error", 0}, {"error_message", ""}, {"data", ""}}));
    EXPECT_EQ(control("SSDPQueryAll"), Json({{"error", 0}, {"error_message", ""}, {"data", Json::array()}}));
    EXPECT_EQ(control("preconnect_enterConnectCenter"), em(0, "Preconnect_enterConnectCenter success"));
    EXPECT_EQ(control("preconnect_preconnect", {"nobody"}), em(-10002, "Preconnect_preconnect device not found"));
    // With no parameters the answer is JSON null, not an error object.
    EXPECT_TRUE(control("preconnect_preconnect").is_null());
    EXPECT_EQ(control("preconnect_startScan"),
              Json({{"error", 0}, {"error_message", "preconnect_startScan success"}, {"data", Json::array()}}));
    // Across all the calls above, only two events were published, in this order.
    EXPECT_EQ(events->events(), (Events{"PcsuiteEvent", "DeviceListUpdate"}));
    EXPECT_EQ(control("preconnect_cancel"), em(0, "Preconnect_cancel success"));
}

TEST_F(Dispatch, PlatformBackedAnswers) {
    fake->setOpenNetworkSettingsResult(false);
    // A failed network-settings open answers -1.
    EXPECT_EQ(control("open"), em(-1, "open fail"));
    fake->setSwitchWifiOnResult(false, "no radio");
    // A failed Wi-Fi switch-on still answers error 0; only the message tells of the failure.
    EXPECT_EQ(control("enable"), em(0, "enable wifi failed"));

    // The firewall state "1" reads as true; the other fields keep their defaults, with -1 for 5
    // GHz support.
    fake->setFirewallGlobalState(std::string("1"));
    EXPECT_EQ(control("getSystemStatus")["data"],
              Json({{"firewall", true}, {"hotspot_fre", ""}, {"hotspot_share", ""},
                    {"projection_com", ""}, {"if_support_5g", -1}, {"wifi_info", Json::object()}}));
    fake->setFirewallGlobalState(std::nullopt);
    EXPECT_EQ(control("getSystemStatus")["data"]["firewall"], false);

    fake->setNetworkServices({{"Ethernet", "eth0", "aa:bb:cc:dd:ee:01"}, {"Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:02"}});
    fake->setInterfaceAddresses(std::vector<InterfaceAddress>{{"eth0", "10.77.0.5", "255.255.255.0", true}});
    fake->setWifiPowerOn(true);
    // The MAC comes from the Wi-Fi service with its colons dropped. wiredNet is true and pc_ip
    // lists the address because eth0, the Ethernet device, has an address flagged true.
    const Json data = control("queryAdapter")["data"];
    EXPECT_EQ(data["mac"], "aabbccddee02");
    EXPECT_EQ(data["wiredNet"], true);
    EXPECT_EQ(data["pc_ip"], Json::array({"10.77.0.5"}));
}

TEST_F(Dispatch, AccountChangeSignInAndSignOut) {
    // Arguments in order: openid, token, phone, storage directory.
    EXPECT_EQ(control("accountChange", {"open-1", "secret-token-value", "13812345678", "/store"}),
              em(0, "accountChange request success"));
    const databaseParam p = dataInstance().get();
    EXPECT_EQ(p.openid, "open-1");
    EXPECT_EQ(p.token, "secret-token-value");
    // The phone is masked: the first three and last three digits stay, with four stars between.
    EXPECT_EQ(p.Phone, "138****678");
    EXPECT_EQ(p.storageDir, "/store");
    // A sign-in sends one QUERY_CLIENT_ID datagram carrying the openid; the test waits up to five
    // seconds for it.
    const auto datagram = push.receive(5s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(Json::parse(*datagram), Json({{"cmd", "QUERY_CLIENT_ID"}, {"openId", "open-1"}}));
    EXPECT_EQ(events->events(), (Events{"PcsuiteEvent", "DeviceInfoReport"}));
    // The log is closed before it is read, and the token must not appear in it.
    Log::closeLog();
    EXPECT_TRUE(test::logged("user info: "));
    EXPECT_EQ(test::todaysLog().find("secret-token-value"), std::string::npos);

    // Sign-out: only the account-change event, no datagram.
    EXPECT_EQ(control("accountChange", {"", "", "", ""}), em(0, "accountChange request success"));
    EXPECT_EQ(dataInstance().get(&databaseParam::openid), "");
    EXPECT_FALSE(push.receive(200ms));
    EXPECT_EQ(events->events().back(), "AccountChangeEvent");

    // Too few parameters or the wrong shape: nothing changes, still a success answer.
    dataInstance().set(&databaseParam::openid, "kept");
    // Two elements, a string, an object and an empty array are all turned away without change.
    for (const Json& args : {Json::array({"x", "y"}), Json("text"), Json({{"a", 1}}), Json::array()}) {
        EXPECT_EQ(control("accountChange", args), em(0, "accountChange request success"));
        EXPECT_EQ(dataInstance().get(&databaseParam::openid), "kept") << args;
    }
    // Only the two sign-in events and the sign-out event were recorded; the bad shapes published
    // nothing.
    EXPECT_EQ(events->events().size(), 3u);

    // The history devices: phone and pad kept apart, other kinds and bad shapes ignored.
    EXPECT_EQ(control("historyPhoneChange", {"ble-phone", "phone"}), em(0, "historyPhoneChange request success"));
    // A "pad" type fills historyPadId; an unknown type such as "watch" changes neither id.
    control("historyPhoneChange", {"ble-pad", "pad"});
    control("historyPhoneChange", {"ble-watch", "watch"});
    EXPECT_EQ(dataInstance().get(&databaseParam::historyPhoneId), "ble-phone");
    EXPECT_EQ(dataInstance().get(&databaseParam::historyPadId), "ble-pad");
    // Missing or object parameters answer -10000 "UNKNOWN", unlike accountChange.
    EXPECT_EQ(control("historyPhoneChange"), em(-10000, "UNKNOWN"));
    EXPECT_EQ(control("historyPhoneChange", Json{{"k", "v"}}), em(-10000, "UNKNOWN"));
}

// Each QtAgree or QtRefuse signals the allow-window waiter exactly once. Agree sets the allow
// flag, and its optional "true"/"false" sets auto-connect; refuse clears the allow flag.
TEST_F(Dispatch, AllowWindowAnswersReleaseTheWaiterOnceEach) {
    EXPECT_EQ(control("QtAgree", {"true"}), em(0, "Close"));
    EXPECT_TRUE(allowWindowAnswers().take());
    EXPECT_TRUE(ConnectionState::getIsAllowWindow());
    EXPECT_TRUE(ConnectionState::getThisPhoneAutoConnect());
    EXPECT_EQ(control("QtAgree", {"false"}), em(0, "Close"));
    EXPECT_TRUE(allowWindowAnswers().take());
    EXPECT_FALSE(ConnectionState::getThisPhoneAutoConnect());
    ConnectionState::setThisPhoneAutoConnect(true);
    EXPECT_EQ(control("QtAgree"), em(0, "Close"));  // no parameters: unchanged
    EXPECT_TRUE(allowWindowAnswers().take());
    EXPECT_TRUE(ConnectionState::getThisPhoneAutoConnect());
    EXPECT_EQ(control("QtRefuse"), em(0, "Refuse"));
    EXPECT_TRUE(allowWindowAnswers().take());
    EXPECT_FALSE(ConnectionState::getIsAllowWindow());
    EXPECT_FALSE(allowWindowAnswers().take());  // exactly one signal per answer

    // Each of the four answers posted one bury point; the first carries W688|10160.
    const auto bury = pcsuite.requestsTo("/buryPoint");
    ASSERT_EQ(bury.size(), 4u);
    EXPECT_NE(bury[0].body.find("W688|10160"), std::string::npos) << bury[0].body;
}

TEST_F(Dispatch, ConnectionRequestsAndBusyAnswers) {
    // A failed connectSSDP gives its PC-initiated slot back.
    EXPECT_EQ(control("connectSSDP", {"no-such-id"})["error"], -10002);
    EXPECT_FALSE(connectionArbiter().busy(ConnectionArbiter::Kind::PcInitiated));  // given back

    // Two slots: a fresh-link attempt (here a phone's own request) turns away connectSSDP,
    // a held-link attempt turns away the pre-connected connections, by the type of the device
    // it connects; neither slot blocks the other.
    {
        // The lease is held until the end of the block.
        auto phoneAsks = connectionArbiter().tryAcquire(ConnectionArbiter::Kind::PhoneInitiated, "pad");
        EXPECT_EQ(control("connectSSDP", {"d"}),
                  Json({{"error", -10001}, {"error_message", "STATE_BUSY"}, {"connection_steps", "_WI:-1"}}));
        auto held = connectionArbiter().tryAcquire(ConnectionArbiter::Kind::HeldLink, "pad");
        // A held link to a pad turns away preconnect_connect with -10015; after
        // setDeviceType("phone"), preconnect-connect gets -10014 instead.
        EXPECT_EQ(control("preconnect_connect", {"d"}), em(-10015, "PC_STATE_BUSY"));
        held.setDeviceType("phone");
        EXPECT_EQ(control("preconnect_preconnect-connect", {"d"}), em(-10014, "PC_STATE_BUSY"));
        // Assigning an empty lease releases the held-link slot.
        held = {};
        // With the slot free the request gets through and fails on lookup, still reporting the
        // _WFD:-1 step.
        EXPECT_EQ(control("preconnect_connect", {"d", "x"})["connection_steps"], "_WFD:-1");
    }
    EXPECT_TRUE(control("preconnect_connect").is_null());
    EXPECT_EQ(control("preconnect_connect", {"d", "x"}),
              Json({{"error", -10002}, {"error_message", "Preconnect device not find"}, {"data", ""},
                    {"connection_steps", "_WFD:-1"}}));
    EXPECT_FALSE(connectionArbiter().busy(ConnectionArbiter::Kind::HeldLink));

    // Only an object is accepted as the parameter; an array or a string answers "Parameter error".
    EXPECT_EQ(control("connectCenterEventReport", {"not", "an", "object"}), em(-10000, "Parameter error"));
    EXPECT_EQ(control("connectCenterEventCreate", "text"), em(-10000, "Parameter error"));
    EXPECT_EQ(control("connectCenterEventReport", {{"eventId", "1"}}), em(0, "connectCenterEventReport success"));
    // No connect center answered: creation failed.
    EXPECT_EQ(control("connectCenterEventCreate", {{"eventId", "1"}}), em(-10000, "Created failed"));
}

}  // namespace
}  // namespace kesu
