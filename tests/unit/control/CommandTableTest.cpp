// The control commands through the command table, against the services a test builds: the
// PC suite is a stub HTTP server, the push client a UDP socket on loopback, the platform a
// fake. The commands the lab sends are checked there; the server around the table is
// ControlServerTest's.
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
    struct Case {
        const char* event;
        Json args;
        Json answer;  // null: the empty body
    };
    const std::vector<Case> cases = {
        {"noSuchEvent", Json::array(), Json()},
        {"SSDPQueryAll", Json::array(), data(Json::array())},
        {"preconnect_enterConnectCenter", Json::array(), em(0, "Preconnect_enterConnectCenter success")},
        {"preconnect_disconnect", {"nobody"}, em(0, "Preconnect_disconnect success")},
        {"preconnect_connect", Json::array(), Json()},
        {"open", Json::array(), em(-1, "open fail")},
        {"enable", Json::array(), em(0, "enable wifi failed")},
        {"connectCenterEventCreate", "text", em(-10000, "Parameter error")},
        {"connectCenterEventCreate", {{"eventId", "1"}}, em(-10000, "Created failed")},  // no center answered
        {"historyPhoneChange", {{"k", "v"}}, em(-10000, "UNKNOWN")},
        {"QtAgree", Json::array(), em(0, "Close")},  // the window's answers: PhoneServer's
        {"QtRefuse", Json::array(), em(0, "Refuse")},
    };
    for (const Case& c : cases) EXPECT_EQ(control(c.event, c.args), c.answer) << c.event << " " << c.args;
    // Only what owns a change publishes it: the connect center entry, then the scan.
    EXPECT_EQ(control("preconnect_startScan"), (Json{{"error", 0}, {"error_message", "preconnect_startScan success"},
                                                     {"data", Json::array()}}));
    EXPECT_EQ(events->events(), (Events{"PcsuiteEvent", "DeviceListUpdate"}));

    fake->setNetworkServices({{"Ethernet", "eth0", "aa:bb:cc:dd:ee:01"}, {"Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:02"}});
    fake->setInterfaceAddresses(std::vector<InterfaceAddress>{{"eth0", "10.77.0.5", "255.255.255.0", true}});
    const Json adapters = control("queryAdapter")["data"];
    EXPECT_EQ(adapters["mac"], "aabbccddee02");
    EXPECT_EQ(adapters["wiredNet"], true);
    EXPECT_EQ(adapters["pc_ip"], Json::array({"10.77.0.5"}));
}

// Signing in keeps the phone number masked, asks the push client for its id and never logs
// the token; signing out asks nothing. Too few parameters or the wrong shape change nothing
// and still answer success. (Signing in and out end to end are PreconnectE2E's.)
TEST_F(Commands, AccountAndHistoryChanges) {
    const Json changed = em(0, "accountChange request success");
    EXPECT_EQ(control("accountChange", {"open-1", "secret-token-value", "13812345678", "/store"}), changed);
    EXPECT_EQ(dataInstance().get(&databaseParam::Phone), "138****678");
    const auto datagram = push.receive(5s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(Json::parse(*datagram), Json({{"cmd", "QUERY_CLIENT_ID"}, {"openId", "open-1"}}));
    Log::closeLog();
    EXPECT_EQ(test::todaysLog().find("secret-token-value"), std::string::npos);
    EXPECT_EQ(control("accountChange", {"", "", "", ""}), changed);

    dataInstance().set(&databaseParam::openid, "kept");
    events->take();
    for (const Json& args : {Json::array({"x", "y"}), Json("text"), Json({{"a", 1}}), Json::array()}) {
        EXPECT_EQ(control("accountChange", args), changed);
        EXPECT_EQ(dataInstance().get(&databaseParam::openid), "kept") << args;
    }
    EXPECT_TRUE(events->events().empty());
    EXPECT_FALSE(push.receive(200ms));

    // The history devices: phone and pad kept apart, other kinds ignored.
    for (const char* kind : {"phone", "pad", "watch"}) {
        EXPECT_EQ(control("historyPhoneChange", {std::string("ble-") + kind, kind}),
                  em(0, "historyPhoneChange request success"));
    }
    EXPECT_EQ(dataInstance().get(&databaseParam::historyPhoneId), "ble-phone");
    EXPECT_EQ(dataInstance().get(&databaseParam::historyPadId), "ble-pad");
}

// The held-link slot turns away the pre-connected connections by the type of the device it
// connects (connectSSDP's busy answer is ConnectE2E's); the other slot blocks neither. A failed
// attempt giving the slot back is ConnectFlowE2E's.
TEST_F(Commands, HeldLinkBusyAnswers) {
    auto phoneAsks = services.arbiter.tryAcquire(Kind::PhoneInitiated, "pad");
    for (const auto& [type, code] : {std::pair{"pad", -10015}, std::pair{"phone", -10014}}) {
        auto held = services.arbiter.tryAcquire(Kind::HeldLink, type);
        for (const char* event : {"preconnect_connect", "preconnect_preconnect-connect"})
            EXPECT_EQ(control(event, {"d"}), em(code, "PC_STATE_BUSY")) << event << " " << type;
    }
}

}  // namespace
}  // namespace kesu
