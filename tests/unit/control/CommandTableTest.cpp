// Every control command through the command table, against the services a test builds: the
// PC suite is a stub HTTP server, the push client a UDP socket on loopback, the platform a
// fake. The server around the table is ControlServerTest's.
#include <gtest/gtest.h>

#include "platform/fake/FakePlatform.h"
#include "support/StubPcSuite.h"
#include "support/TestSupport.h"
#include "support/UdpCatcher.h"
#include "unit/TestServices.h"
#include "unit/UnitHelpers.h"
#include "unit/events/EventRecorder.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Events = test::EventRecorder::Events;
using Kind = ConnectionArbiter::Kind;

Json em(int error, const std::string& message) { return {{"error", error}, {"error_message", message}}; }
Json data(Json d) { return {{"error", 0}, {"error_message", ""}, {"data", std::move(d)}}; }

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        dataInstance().update([](databaseParam& p) { p = databaseParam(); });
        pcsuite.pointPcsuiteHere(env.config());
        env.config().pushClientUdpPort = push.port();
        env.config().preconnectScanWait = 50ms;
        env.config().httpWaitTimeout = 5s;
        services.bus.addObserver(events);
    }
    void TearDown() override { Log::closeLog(); }
    Json control(const std::string& event, Json args = Json::array()) { return services.control(event, std::move(args)); }

    test::HermeticEnv env;
    ScopedFakePlatform fake;
    test::StubPcSuite pcsuite;
    test::UdpCatcher push;
    test::TestServices services;
    std::shared_ptr<test::EventRecorder> events = std::make_shared<test::EventRecorder>();
};

TEST_F(Commands, AnswerByEvent) {
    fake->setOpenNetworkSettingsResult(false);
    fake->setSwitchWifiOnResult(false, "no radio");
    fake->setFirewallGlobalState(std::string("1"));
    struct Case {
        const char* event;
        Json args;
        Json answer;  // null: the empty body
    };
    const std::vector<Case> cases = {
        {"queryAll", Json::array(), Json()},
        {"stopSSDPScan", Json::array(), Json()},
        {"openWifi", Json::array(), Json()},
        {"unknown", Json::array(), Json()},
        {"noSuchEvent", Json::array(), Json()},
        {"LaunchSuccess", Json::array(), Json()},
        {"AlreadyStart", Json::array(), Json()},
        {"HeartBeat", Json::array(), data("Alive")},
        {"startSSDPScan", Json::array(), data("")},
        {"SSDPQueryAll", Json::array(), data(Json::array())},
        {"cancelSSDPConnect", Json::array(), em(0, "")},
        {"preconnect_enterConnectCenter", Json::array(), em(0, "Preconnect_enterConnectCenter success")},
        {"preconnect_preconnect", {"nobody"}, em(-10002, "Preconnect_preconnect device not found")},
        {"preconnect_preconnect", Json::array(), Json()},
        {"preconnect_disconnect", {"nobody"}, em(0, "Preconnect_disconnect success")},
        {"preconnect_cancel", Json::array(), em(0, "Preconnect_cancel success")},
        {"preconnect_connect", Json::array(), Json()},
        {"connectSSDP", Json::array(), Json()},
        {"open", Json::array(), em(-1, "open fail")},
        {"enable", Json::array(), em(0, "enable wifi failed")},
        {"connectCenterEventReport", {"not", "an", "object"}, em(-10000, "Parameter error")},
        {"connectCenterEventCreate", "text", em(-10000, "Parameter error")},
        {"connectCenterEventReport", {{"eventId", "1"}}, em(0, "connectCenterEventReport success")},
        {"connectCenterEventCreate", {{"eventId", "1"}}, em(-10000, "Created failed")},  // no center answered
        {"historyPhoneChange", Json::array(), em(-10000, "UNKNOWN")},
        {"historyPhoneChange", {{"k", "v"}}, em(-10000, "UNKNOWN")},
        {"getSystemStatus", Json::array(),
         data({{"firewall", true}, {"hotspot_fre", ""}, {"hotspot_share", ""}, {"projection_com", ""},
               {"if_support_5g", -1}, {"wifi_info", Json::object()}})},
    };
    for (const Case& c : cases) EXPECT_EQ(control(c.event, c.args), c.answer) << c.event << " " << c.args;
    EXPECT_EQ(services.answer(""), "");
    // Only what owns a change publishes it: the connect center entry, then the scan.
    EXPECT_EQ(control("preconnect_startScan"), (Json{{"error", 0}, {"error_message", "preconnect_startScan success"},
                                                     {"data", Json::array()}}));
    EXPECT_EQ(events->events(), (Events{"PcsuiteEvent", "DeviceListUpdate"}));

    fake->setFirewallGlobalState(std::nullopt);
    EXPECT_EQ(control("getSystemStatus")["data"]["firewall"], false);
    fake->setNetworkServices({{"Ethernet", "eth0", "aa:bb:cc:dd:ee:01"}, {"Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:02"}});
    fake->setInterfaceAddresses(std::vector<InterfaceAddress>{{"eth0", "10.77.0.5", "255.255.255.0", true}});
    const Json adapters = control("queryAdapter")["data"];
    EXPECT_EQ(adapters["mac"], "aabbccddee02");
    EXPECT_EQ(adapters["wiredNet"], true);
    EXPECT_EQ(adapters["pc_ip"], Json::array({"10.77.0.5"}));
}

TEST_F(Commands, AccountChangeSignsInAndOutWithTheTokenMasked) {
    EXPECT_EQ(control("accountChange", {"open-1", "secret-token-value", "13812345678", "/store"}),
              em(0, "accountChange request success"));
    const databaseParam p = dataInstance().get();
    EXPECT_EQ(p.openid, "open-1");
    EXPECT_EQ(p.token, "secret-token-value");
    EXPECT_EQ(p.Phone, "138****678");
    EXPECT_EQ(p.storageDir, "/store");
    const auto datagram = push.receive(5s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(Json::parse(*datagram), Json({{"cmd", "QUERY_CLIENT_ID"}, {"openId", "open-1"}}));
    EXPECT_EQ(events->take(), (Events{"PcsuiteEvent", "DeviceInfoReport"}));
    Log::closeLog();
    EXPECT_TRUE(test::logged("user info: "));
    EXPECT_EQ(test::todaysLog().find("secret-token-value"), std::string::npos);

    // Sign-out: only the account-change event, no datagram.
    EXPECT_EQ(control("accountChange", {"", "", "", ""}), em(0, "accountChange request success"));
    EXPECT_EQ(dataInstance().get(&databaseParam::openid), "");
    EXPECT_EQ(events->take(), (Events{"AccountChangeEvent"}));

    // Too few parameters or the wrong shape: nothing changes, still a success answer.
    dataInstance().set(&databaseParam::openid, "kept");
    for (const Json& args : {Json::array({"x", "y"}), Json("text"), Json({{"a", 1}}), Json::array()}) {
        EXPECT_EQ(control("accountChange", args), em(0, "accountChange request success"));
        EXPECT_EQ(dataInstance().get(&databaseParam::openid), "kept") << args;
    }
    EXPECT_TRUE(events->events().empty());
    EXPECT_FALSE(push.receive(200ms));

    // The history devices: phone and pad kept apart, other kinds ignored.
    EXPECT_EQ(control("historyPhoneChange", {"ble-phone", "phone"}), em(0, "historyPhoneChange request success"));
    control("historyPhoneChange", {"ble-pad", "pad"});
    control("historyPhoneChange", {"ble-watch", "watch"});
    EXPECT_EQ(dataInstance().get(&databaseParam::historyPhoneId), "ble-phone");
    EXPECT_EQ(dataInstance().get(&databaseParam::historyPadId), "ble-pad");
}

TEST_F(Commands, AllowWindowAnswersReleaseTheWaiterOnceEach) {
    AllowWindowAnswers& window = services.allowWindow;
    EXPECT_EQ(control("QtAgree", {"true"}), em(0, "Close"));
    EXPECT_TRUE(window.take());
    EXPECT_TRUE(window.agreed());
    EXPECT_TRUE(window.autoConnect());
    EXPECT_EQ(control("QtAgree", {"false"}), em(0, "Close"));
    EXPECT_TRUE(window.take());
    EXPECT_FALSE(window.autoConnect());
    control("QtAgree", {"true"});
    EXPECT_TRUE(window.take());
    EXPECT_EQ(control("QtAgree"), em(0, "Close"));  // no parameters: unchanged
    EXPECT_TRUE(window.take());
    EXPECT_TRUE(window.autoConnect());
    EXPECT_EQ(control("QtRefuse"), em(0, "Refuse"));
    EXPECT_TRUE(window.take());
    EXPECT_FALSE(window.agreed());
    EXPECT_FALSE(window.take());  // exactly one signal per answer

    const auto bury = pcsuite.requestsTo("/buryPoint");
    ASSERT_EQ(bury.size(), 5u);
    EXPECT_NE(bury[0].body.find("W688|10160"), std::string::npos) << bury[0].body;
}

TEST_F(Commands, ConnectionRequestsAndBusyAnswers) {
    ConnectionArbiter& arbiter = services.arbiter;
    EXPECT_EQ(control("connectSSDP", {"no-such-id"})["error"], -10002);
    EXPECT_FALSE(arbiter.busy(Kind::PcInitiated));  // given back

    // Two slots: a fresh-link attempt (here a phone's own request) turns away connectSSDP,
    // a held-link attempt turns away the pre-connected connections, by the type of the device
    // it connects; neither slot blocks the other.
    {
        auto phoneAsks = arbiter.tryAcquire(Kind::PhoneInitiated, "pad");
        EXPECT_EQ(control("connectSSDP", {"d"}),
                  Json({{"error", -10001}, {"error_message", "STATE_BUSY"}, {"connection_steps", "_WI:-1"}}));
        auto held = arbiter.tryAcquire(Kind::HeldLink, "pad");
        EXPECT_EQ(control("preconnect_connect", {"d"}), em(-10015, "PC_STATE_BUSY"));
        held.setDeviceType("phone");
        EXPECT_EQ(control("preconnect_preconnect-connect", {"d"}), em(-10014, "PC_STATE_BUSY"));
        held = {};
        EXPECT_EQ(control("preconnect_connect", {"d", "x"})["connection_steps"], "_WFD:-1");
    }
    EXPECT_EQ(control("preconnect_connect", {"d", "x"}),
              Json({{"error", -10002}, {"error_message", "Preconnect device not find"}, {"data", ""},
                    {"connection_steps", "_WFD:-1"}}));
    EXPECT_FALSE(arbiter.busy(Kind::HeldLink));
}

}  // namespace
}  // namespace kesu
