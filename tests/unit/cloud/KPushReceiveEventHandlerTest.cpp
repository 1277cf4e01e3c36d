// Push messages relayed by the PC suite, through the dispatcher, against a stub connect center
// and PC suite on loopback and a real bus subscriber: the client id, the notices for the bus,
// a phone's connect request (an unknown phone's pre-connect, or a connection by the PC suite)
// and what goes back to the center.
#include "cloud/KPushReceiveEventHandler.h"
#include "preconnect/FarawayDevice.h"
#include "support/Await.h"
#include "unit/TestServices.h"
#include "unit/cloud/CloudFixture.h"
#include "unit/events/EventRecorder.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

const Json kSuccess = {{"error", 0}, {"error_message", "kpush success"}};

Json message(const std::string& cmd, const Json& exdata) { return {{"data", {{"cmd", cmd}, {"exdata", exdata}}}}; }

// A phone-connect notice of `eventId` for the phone of `businessId`.
Json phoneConnect(const std::string& eventId, const std::string& businessId, const std::string& connectType) {
    return message("MQTT_SUBSCRIBE_MSG_ARRIVED",
                   {{"type", 4}, {"eventId", eventId}, {"ext", {{"businessId", businessId}, {"connectType", connectType}}}});
}

Json report(const std::string& eventId, int status, int retCode, const std::string& retMsg) {
    return {{"userId", "open-1"}, {"ext", {{"eventId", eventId}}}, {"eventId", eventId},
            {"status", status}, {"retCode", retCode},             {"retMsg", retMsg}};
}

class KPushTest : public test::CloudAccountTest {
protected:
    void SetUp() override {
        CloudAccountTest::SetUp();
        env.config().httpRequestTimeout = 5s;
        center.setDefaultAnswer({200, R"({"code":0})"});
        services.bus.addObserver(events);
    }

    Json push(const Json& params) { return services.control("kpush", params); }
    // The bodies the center received as event reports, in order.
    std::vector<Json> reports() const {
        std::vector<Json> out;
        for (const auto& request : center.requestsTo("/event/report")) out.push_back(Json::parse(request.body));
        return out;
    }

    test::TestServices services;
    std::shared_ptr<test::EventRecorder> events = std::make_shared<test::EventRecorder>();
};

// How a message is read is fuzzed; here what each kind does. A known phone's pushed
// pre-connection is ConnectFlowE2E's.
TEST_F(KPushTest, ClientIdIsStoredAndListAndReportNoticesReachTheBus) {
    EXPECT_EQ(push(message("QUERY_CLIENT_ID", {{"clientId", "abc"}})), kSuccess);
    EXPECT_EQ(dataInstance().get(&databaseParam::clientId), "abc");
    EXPECT_EQ(push(message("MQTT_CONNECT_SERVER_SUCCESS", {{"clientId", 7}})), kSuccess);
    EXPECT_EQ(dataInstance().get(&databaseParam::clientId), "");  // not text: the channel has none

    for (const int type : {1, 3, 2, 5}) EXPECT_EQ(push(message("MQTT_SUBSCRIBE_MSG_ARRIVED", {{"type", type}})), kSuccess);
    EXPECT_EQ(events->events(), (test::EventRecorder::Events{"DeviceListUpdate", "DeviceInfoReport"}));
    EXPECT_EQ(center.requestCount(), 0u);
}

// A phone's connect request: an unknown phone's pre-connection, one that names no phone, or a
// connection asked of a PC suite that agrees, refuses or is not there; what the center hears.
TEST_F(KPushTest, PhoneConnectRequestsReportTheirOutcome) {
    pcsuite.setAnswer("/connectDevice", {200, R"({"code":"000000","data":{"code":0,"reason":"ok"}})"});
    push(phoneConnect("ev-3", "ABCDEF", "UserConnect"));
    const auto asked = pcsuite.requestsTo("/connectDevice");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Json::parse(asked[0].body),
              Json({{"requestSource", "kpush"}, {"eventId", "ev-3"}, {"deviceId", deviceKeyOf("ABCD")}}));
    pcsuite.setAnswer("/connectDevice", {200, R"({"code":"000000","data":{"code":3,"reason":"busy"}})"});
    push(phoneConnect("ev-4", "ABCD", "UserConnect"));

    EXPECT_EQ(push(phoneConnect("ev-1", "ZZZZ9", "PreConnect")), kSuccess);
    // Names no phone (a token in it does not reach the log).
    push(message("MQTT_SUBSCRIBE_MSG_ARRIVED", {{"type", 4}, {"eventId", "ev-7"}, {"ext", {{"businessId", 1234},
                                                                                          {"connectType", "PreConnect"}}}}));
    push(message("MQTT_SUBSCRIBE_MSG_ARRIVED",
                 {{"type", 4}, {"eventId", "ev-8"}, {"ext", {{"accessToken", test::kToken}, {"connectType", 5}}}}));
    env.config().pcsuitePort = test::freeTcpPort();
    push(phoneConnect("ev-6", "ABCD", "UserConnect"));
    EXPECT_EQ(pcsuite.requestsTo("/connectDevice").size(), 2u);
    EXPECT_EQ(reports(), (std::vector<Json>{report("ev-3", 1, 0, "ok"), report("ev-4", 2, 3, "busy"),
                                            report("ev-1", 2, 20000, "Preconnect failed"),
                                            report("ev-7", 2, 20000, "Preconnect failed"),
                                            report("ev-8", 2, 20000, "UNKNOWN"), report("ev-6", 2, 20000, "UNKNOWN")}));

    // A center that refuses the report: not retried.
    center.setAnswer("/event/report", {200, R"({"code":60700,"msg":"no such event"})"});
    push(phoneConnect("ev-2", "ZZZZ", "PreConnect"));
    EXPECT_EQ(reports().size(), 7u);
}

}  // namespace
}  // namespace kesu
