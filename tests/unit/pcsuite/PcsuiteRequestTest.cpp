// Every request the service sends to the PC suite, against a real stub server: method, path,
// body and framing, how each answer is judged, and what a PC suite that is down or hung gives.
#include <gtest/gtest.h>

#include "core/Text.h"
#include "pcsuite/BuryPoint.h"
#include "pcsuite/PcsuiteRequest.h"
#include "unit/pcsuite/StubFixture.h"
#include "core/Endpoints.h"
#include "pcsuite/PcsuiteClient.h"
#include "support/Await.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

PcsuiteClient::Connectable connectable(const std::string& deviceType) {
    return test::awaitHere(PcsuiteClient::isDeviceConnectableAsync(deviceType));
}

class PcsuiteRequestTest : public test::StubPcsuiteTest {
protected:
    // The one request to `path`; a failure (and an empty request) unless there is exactly one.
    test::RecordedRequest only(const std::string& path) const {
        const auto requests = stub.requestsTo(path);
        EXPECT_EQ(requests.size(), 1u) << path;
        return requests.size() == 1 ? requests[0] : test::RecordedRequest{};
    }
};

// The JSON inside an "N#json" body, after checking that N counts its characters.
Json unframed(const std::string& body) {
    const auto hash = body.find('#');
    EXPECT_NE(hash, std::string::npos) << body;
    if (hash == std::string::npos) return Json();
    const std::string json = body.substr(hash + 1);
    EXPECT_EQ(body.substr(0, hash), std::to_string(text::graphemeCount(json))) << body;
    return Json::parse(json);
}

// The PC's id and the pre-connect request as sent are PreconnectE2E's; here which answers count:
// only the six-character text code, not the number 0, another code, no code, or no JSON.
TEST_F(PcsuiteRequestTest, PcDeviceInfoAcceptsOnlyTheTextCode) {
    stub.setAnswer("/pcDeviceInfo", {200, R"({"code":"000000","data":{"deviceId":"PC-1"}})"});
    EXPECT_TRUE(test::awaitHere(PcsuiteRequest::getPcDeviceInfoAsync()).has_value());
    for (const char* body : {R"({"code":0,"data":{"deviceId":"PC-1"}})", R"({"code":"000001"})", R"({"code":"0"})",
                             R"({"data":{}})", "000000"}) {
        stub.setAnswer("/pcDeviceInfo", {200, body});
        EXPECT_FALSE(test::awaitHere(PcsuiteRequest::getPcDeviceInfoAsync()).has_value()) << body;
    }
}

// A bury point is a one-element list, extra members after "params", posted unframed.
TEST_F(PcsuiteRequestTest, BuryPointIsPostedUnframedAndJudgedByItsCode) {
    const std::string record = BuryPoint::listText(
        BuryPoint::listRecord("W688|10269", Json{{"result", 1}}, Json{{"duration", 5}, {"num", 2}}));
    EXPECT_TRUE(test::awaitHere(PcsuiteClient::sendBuryPointAsync(record)));
    EXPECT_EQ(only("/buryPoint").body,
              R"([{"type":1,"eventId":"W688|10269","params":{"result":1},"duration":5,"num":2}])");
    for (const char* body : {R"({"code":"000001","data":"unknown event"})", R"({"code":0})", ""}) {
        stub.setAnswer("/buryPoint", {200, body});
        EXPECT_FALSE(test::awaitHere(PcsuiteClient::sendBuryPointAsync(record))) << body;
    }
}

TEST_F(PcsuiteRequestTest, DeviceConnectableAsksWithTheFramedEventAndReadsTheBusyState) {
    stub.setAnswer("/isConnectBusy", {200, R"({"code":"000000","data":{"isConnectBusy":false}})"});
    PcsuiteClient::Connectable answer = connectable("phone");
    EXPECT_TRUE(answer.connectable);
    EXPECT_EQ(answer.connectStatus, "unconnect");
    EXPECT_EQ(answer.respondDeviceType, "");
    const auto request = only("/isConnectBusy");
    EXPECT_EQ(request.target, "/isConnectBusy?deviceType=phone");
    EXPECT_EQ(request.headers.count("Content-Type"), 1u);
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(unframed(request.body), Json::parse(R"({"event":"DeviceConnectable","deviceType":["phone"]})"));
    EXPECT_EQ(request.body.find("{\"event\""), 3u);  // "event" first, as the PC suite reads it

    stub.setAnswer("/isConnectBusy",
                   {200, R"({"code":"000000","data":{"isConnectBusy":true,"connectStatus":"connected","deviceType":"pad"}})"});
    answer = connectable("pad");
    EXPECT_FALSE(answer.connectable);
    EXPECT_EQ(answer.connectStatus, "connected");
    EXPECT_EQ(answer.respondDeviceType, "pad");
    stub.setAnswer("/isConnectBusy", {200, R"({"code":"000002","data":"no license"})"});
    EXPECT_FALSE(connectable("phone").connectable);

    // An empty answer does not hold the connection back.
    stub.setAnswer("/isConnectBusy", {200, ""});
    EXPECT_TRUE(connectable("phone").connectable);

    // A device type is a query value, never part of the request line.
    EXPECT_TRUE(connectable("a b&c").connectable);
    EXPECT_EQ(stub.requestsTo("/isConnectBusy").back().param("deviceType"), "a b&c");
}

TEST_F(PcsuiteRequestTest, ConnectToPhoneAlreadyReadsTheNumberAfterTheHash) {
    stub.setAnswer("/", {200, "1#2", "text/plain"});
    EXPECT_EQ(test::awaitHere(PcsuiteClient::isConnectToPhoneAlreadyAsync()), 2);
    EXPECT_EQ(only("/").body, R"(40#{"event":"checkCurrentPhone","args":[0]})");

    for (const char* body : {"12", "", "1#", "3#abc", "15#{\"code\":1}", "1#99999999999999999999"}) {
        stub.setAnswer("/", {200, body, "text/plain"});
        EXPECT_EQ(test::awaitHere(PcsuiteClient::isConnectToPhoneAlreadyAsync()), std::nullopt) << body;
    }
}

// A PC suite that is not running, or hangs without answering: nothing waits longer than
// the request's limit, connections are allowed, everything else fails.
TEST_F(PcsuiteRequestTest, PcSuiteDownOrHungGivesTheFailureAnswers) {
    auto checkAll = [](const char* what) {
        const PcsuiteClient::Connectable answer = connectable("phone");
        EXPECT_TRUE(answer.connectable) << what;
        EXPECT_EQ(answer.respondDeviceType, "") << what;
        EXPECT_EQ(answer.connectStatus, "") << what;
        EXPECT_FALSE(test::awaitHere(PcsuiteClient::sendBuryPointAsync("[{}]"))) << what;
        EXPECT_EQ(test::awaitHere(PcsuiteClient::isConnectToPhoneAlreadyAsync()), std::nullopt) << what;
        EXPECT_FALSE(test::awaitHere(
            PcsuiteClient::httpMsgSendAsync("{}", Endpoints::pcsuiteHttpServerSSDPQueryAllUrl(), "POST")))
            << what;
        EXPECT_FALSE(test::awaitHere(PcsuiteRequest::getPcDeviceInfoAsync()).has_value()) << what;
        EXPECT_FALSE(test::awaitHere(PcsuiteRequest::startConnectPreDeviceAsync({{"deviceId", "d"}})).has_value()) << what;
        EXPECT_FALSE(test::awaitHere(RequestBase::urlSessionPostAsync("{}", Endpoints::pcsuiteHttpServerUrl()))) << what;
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

}  // namespace
}  // namespace kesu
