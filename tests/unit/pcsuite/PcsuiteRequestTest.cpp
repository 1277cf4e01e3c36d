// Every request the service sends to the PC suite, against a real stub server: path, body and
// framing, how each answer is judged, what a PC suite that is down or hung gives; credentials
// masked for the log. That an exchange waiting does not hold the loop is HttpEventSubscriberTest's.
#include <gtest/gtest.h>

#include <functional>

#include "core/Endpoints.h"
#include "pcsuite/BuryPoint.h"
#include "pcsuite/PcsuiteClient.h"
#include "pcsuite/PcsuiteRequest.h"
#include "pcsuite/RequestBase.h"
#include "support/Await.h"
#include "support/StubPcSuite.h"
#include "support/TestSupport.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

// connectable, status and device type of the answer to "is a device of `type` connectable".
std::string connectable(const Config& config, const std::string& type) {
    const auto a = test::awaitHere(PcsuiteClient::isDeviceConnectableAsync(config, type));
    return std::string(a.connectable ? "yes" : "no") + " " + a.connectStatus + " " + a.respondDeviceType;
}

// A stub PC suite on loopback that the configuration points at, and short request limits.
class PcsuiteRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.config().httpRequestTimeout = 2s;
        env.config().httpWaitTimeout = 2s;
        stub.pointPcsuiteHere(env.config());
    }

    test::HermeticEnv env;
    test::StubPcSuite stub;
};

// Each request's answers: which count (only the six-character text code, not the number 0,
// another code, no code, or no JSON) and what is read from them. The PC's id and the
// pre-connect request as sent, and an answer read, are PreconnectE2E's; the HTTP status of
// answers that do not count, ConnectCenterRequestTest's.
TEST_F(PcsuiteRequestTest, EachRequestIsSentAsThePcSuiteReadsItAndItsAnswersJudged) {
    const std::string record = BuryPoint::listText(
        BuryPoint::listRecord("W688|10269", Json{{"result", 1}}, Json{{"duration", 5}, {"num", 2}}));
    const Config& config = env.config();
    const std::function<std::string()> deviceInfo = [&] {
        return test::awaitHere(PcsuiteRequest::getPcDeviceInfoAsync(config)).has_value() ? "yes" : "no";
    };
    const std::function<std::string()> bury = [&] {
        return test::awaitHere(PcsuiteClient::sendBuryPointAsync(config, record)) ? "yes" : "no";
    };
    const std::function<std::string()> phone = [&] { return connectable(config, "phone"); };
    const std::function<std::string()> current = [&] {
        const auto n = test::awaitHere(PcsuiteClient::isConnectToPhoneAlreadyAsync(config));
        return n ? std::to_string(*n) : "none";
    };
    const std::string ok = R"({"code":"000000"})";
    struct Row {
        std::string path;
        test::CannedAnswer answer;
        const std::function<std::string()>& call;
        std::string expected;
        std::string sent = "";  // target and body of the request, when checked
    };
    const std::vector<Row> rows = {
        {"/pcDeviceInfo", {200, R"({"code":0,"data":{"deviceId":"PC-1"}})"}, deviceInfo, "no"},
        {"/pcDeviceInfo", {200, "000000"}, deviceInfo, "no"},
        // A bury point is a one-element list, extra members after "params", posted unframed.
        {"/buryPoint", {200, ok}, bury, "yes",
         R"(/buryPoint [{"type":1,"eventId":"W688|10269","params":{"result":1},"duration":5,"num":2}])"},
        {"/buryPoint", {200, R"({"code":0})"}, bury, "no"},
        {"/buryPoint", {200, ""}, bury, "no"},
        // Framed: the count of the JSON's characters, "#", the JSON with "event" first.
        {"/isConnectBusy", {200, R"({"code":"000000","data":{"isConnectBusy":false}})"}, phone, "yes unconnect ",
         R"(/isConnectBusy?deviceType=phone 52#{"event":"DeviceConnectable","deviceType":["phone"]})"},
        {"/isConnectBusy",
         {200, R"({"code":"000000","data":{"isConnectBusy":true,"connectStatus":"connected","deviceType":"pad"}})"},
         phone, "no connected pad"},
        {"/isConnectBusy", {200, R"({"code":"000002","data":"no license"})"}, phone, "no  "},
        {"/isConnectBusy", {200, ""}, phone, "yes  "},  // an empty answer does not hold the connection back
        {"/", {200, "1#2", "text/plain"}, current, "2", R"(/ 40#{"event":"checkCurrentPhone","args":[0]})"},
        {"/", {200, "12", "text/plain"}, current, "none"},
        {"/", {200, "15#{\"code\":1}", "text/plain"}, current, "none"},
        {"/", {200, "1#99999999999999999999", "text/plain"}, current, "none"},
    };
    for (const Row& row : rows) {
        stub.setAnswer(row.path, row.answer);
        stub.clearRequests();
        EXPECT_EQ(row.call(), row.expected) << row.path << " " << row.answer.body;
        const auto sent = stub.requestsTo(row.path);
        ASSERT_EQ(sent.size(), 1u) << row.path << " " << row.answer.body;
        if (!row.sent.empty()) {
            EXPECT_EQ(sent[0].target + " " + sent[0].body, row.sent);
        }
    }
    // A device type is a query value, never part of the request line.
    EXPECT_EQ(connectable(config, "a b&c"), "yes  ");
    EXPECT_EQ(stub.requestsTo("/isConnectBusy").back().param("deviceType"), "a b&c");
    EXPECT_EQ(stub.requestsTo("/isConnectBusy").back().header("Content-Type"), "application/x-www-form-urlencoded");
}

// A PC suite that is not running, or hangs without answering: nothing waits longer than
// the request's limit, connections are allowed, everything else fails.
TEST_F(PcsuiteRequestTest, PcSuiteDownOrHungGivesTheFailureAnswers) {
    const Config& config = env.config();
    auto checkAll = [&](const char* what) {
        EXPECT_EQ(connectable(config, "phone"), "yes  ") << what;
        EXPECT_FALSE(test::awaitHere(PcsuiteClient::sendBuryPointAsync(config, "[{}]"))) << what;
        EXPECT_EQ(test::awaitHere(PcsuiteClient::isConnectToPhoneAlreadyAsync(config)), std::nullopt) << what;
        EXPECT_FALSE(test::awaitHere(PcsuiteClient::httpMsgSendAsync(
            config, "{}", Endpoints::pcsuiteHttpServerSSDPQueryAllUrl(config), "POST")))
            << what;
        EXPECT_FALSE(test::awaitHere(PcsuiteRequest::getPcDeviceInfoAsync(config)).has_value()) << what;
        EXPECT_FALSE(
            test::awaitHere(PcsuiteRequest::startConnectPreDeviceAsync(config, {{"deviceId", "d"}})).has_value())
            << what;
        EXPECT_FALSE(test::awaitHere(
            RequestBase::urlSessionPostAsync(config, "{}", Endpoints::pcsuiteHttpServerUrl(config))))
            << what;
    };

    // Hung: every answer would come (as a success) only after the limits.
    env.config().httpRequestTimeout = 150ms;
    env.config().httpWaitTimeout = 150ms;
    stub.setDefaultAnswer({200, R"({"code":"000000","data":{"isConnectBusy":true}})", "application/json", 60s});
    stub.setAnswer("/", {200, "1#1", "text/plain", 60s});
    checkAll("hung");
    EXPECT_TRUE(stub.waitForRequests(7, 10s));  // they all reached the PC suite

    // Down.
    stub.stop();
    checkAll("down");
}

// Credentials are masked, in JSON (nested, framed) and in "name=value" or "name: value" text;
// a short one is hidden whole.
TEST(RequestBaseMask, CredentialsAreMaskedForTheLog) {
    for (const auto& [text, masked] : std::vector<std::pair<std::string, std::string>>{
             {R"({"userId":"u1","token":"abcdefghijklmnop","n":{"accessToken":"qrstuvwxyz123"}})",
              R"({"n":{"accessToken":"qrs****123"},"token":"abc****nop","userId":"u1"})"},
             {R"(40#{"event":"x","token":"abcdefghijklmnop"})", R"(40#{"event":"x","token":"abc****nop"})"},
             {R"({ "b":1, "a":2 })", R"({ "b":1, "a":2 })"},  // without credentials: byte for byte
             {R"({"token":"abc12"})", R"({"token":"****"})"},
             {"denied token=abcdefghijklmnop&x=1, Password: \"s3cr3t\" end",
              "denied token=abc****nop&x=1, Password: \"****\" end"}})
        EXPECT_EQ(RequestBase::maskForLog(text), masked);
}

}  // namespace
}  // namespace kesu
