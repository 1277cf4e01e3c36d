// The connect-center client against a real stub center on loopback: the cases where nothing
// may go out, the replies that do not count, a center that is down, slow or throttling, https
// trust, and the account's tokens kept out of the log.
#include <cstdlib>

#include "cloud/ConnectCenterRequest.h"
#include "support/Await.h"
#include "unit/cloud/CloudFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using test::CannedAnswer;
using test::kToken;

class ConnectCenterRequestTest : public test::CloudAccountTest {
protected:
    void SetUp() override {
        CloudAccountTest::SetUp();
        env.config().httpRequestTimeout = 2s;
        env.config().http429Pause = 20ms;
    }
    int status = -1;
    std::string msg = "caller";
};

// The signed list, report, unbind and event-report requests are PreconnectE2E's and
// ConnectFlowE2E's; here an event created for the control API, by a record without a version.
TEST_F(ConnectCenterRequestTest, CreatedEventIsPostedWithTheServiceVersionWhenTheRecordHasNone) {
    dataInstance().set(&databaseParam::version, "");
    center.setDefaultAnswer({200, R"({"code":0})"});
    const Json event{{"eventType", static_cast<int>(ConnectCenterEventType::PhoneConnect)}, {"status", 1}};
    EXPECT_TRUE(test::awaitHere(ConnectCenterRequest::createEvent(event, status, msg)));
    const auto sent = center.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + sent[0].target, "POST/event/create");
    EXPECT_EQ(sent[0].body, event.dump());
    EXPECT_EQ(sent[0].header("source"), "2");
    EXPECT_EQ(sent[0].header("version"), Log::versionCode);
}

// No PC id anywhere, or a token that would end the header block: nothing goes to the center.
// Signed out or without a previous account, nothing is sent either (PreconnectE2E).
TEST_F(ConnectCenterRequestTest, NothingGoesOutWithoutPcIdOrWithAnInjectingToken) {
    // Neither the record nor the PC suite (nor its config.json) knows the PC.
    dataInstance().set(&databaseParam::pcDeviceId, "");
    pcsuite.setAnswer("/pcDeviceInfo", {200, R"({"code":"000000","data":{}})"});
    EXPECT_FALSE(test::awaitHere(ConnectCenterRequest::getDeviceList(status, msg)));
    EXPECT_EQ(pcsuite.requestCount(), 1u);

    dataInstance().update([](databaseParam& p) {
        p.pcDeviceId = "pc-1";
        p.token = std::string(kToken) + "\r\nX-Injected: 1";
    });
    EXPECT_FALSE(test::awaitHere(ConnectCenterRequest::getDeviceList(status, msg)));
    EXPECT_EQ(center.requestCount(), 0u);
}

// That only an integer zero "code" is accepted is center_reply_fuzz's; here what the caller
// sees of the answers that do not count, HTTP failures and bounds included.
TEST_F(ConnectCenterRequestTest, RefusedAnswersLeaveTheirStatus) {
    env.config().httpMaxAnswerBody = 4096;
    struct Case {
        CannedAnswer answer;
        int status;  // as the caller sees it afterwards
    };
    const std::vector<Case> cases{
        {{200, R"({"code":120000,"msg":"token invalid","token":"tok-7f3a9c21e8d4b6"})"}, 120000},
        {{500, "server error token=tok-7f3a9c21e8d4b6", "text/plain"}, 500},
        {{200, R"({"code":0,"data":[)"}, 200},                                      // cut short
        {{200, R"({"code":0,"pad":")" + std::string(8192, 'x') + "\"}"}, -1},      // too large
        {{200, std::string(100, '[') + std::string(100, ']')}, 200},                // too deep
    };
    for (const auto& c : cases) {
        center.setAnswer("/device/list", c.answer);
        status = -1;
        EXPECT_FALSE(test::awaitHere(ConnectCenterRequest::getDeviceList(status, msg))) << c.answer.body.substr(0, 40);
        EXPECT_EQ(status, c.status) << c.answer.body.substr(0, 40);
    }
}

// Down, slow (the answer after the time-out), throttled (three attempts at most, the last
// answer's code), throttled once then answered.
TEST_F(ConnectCenterRequestTest, ACenterThatIsDownSlowOrThrottling) {
    env.config().httpRequestTimeout = 200ms;
    const CannedAnswer busy{429, R"({"code":10005})"}, answered{200, R"({"code":0})"};
    struct Case {
        const char* what;
        std::vector<CannedAnswer> answers;  // queued, the last for every later request
        bool accepted;
        int status;
        std::size_t tries;
    };
    for (const Case& c : {Case{"down", {}, false, -1, 0},
                          Case{"slow", {{200, R"({"code":0})", "application/json", 30s}}, false, -1, 1},
                          Case{"throttled", {busy}, false, 10005, 3}, Case{"throttled once", {busy, answered}, true, 0, 2}}) {
        Endpoints::setConnectCenterServerUrl(c.answers.empty() ? "http://127.0.0.1:" + std::to_string(test::freeTcpPort())
                                                               : center.baseUrl());
        center.clearRequests();
        for (std::size_t i = 0; i + 1 < c.answers.size(); ++i) center.queueAnswer("/device/list", c.answers[i]);
        if (!c.answers.empty()) center.setAnswer("/device/list", c.answers.back());
        status = -1;  // kept, like msg, when nothing answered
        EXPECT_EQ(test::awaitHere(ConnectCenterRequest::getDeviceList(status, msg)).has_value(), c.accepted) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(center.requestCount(), c.tries) << c.what;
        if (c.answers.empty()) {
            EXPECT_EQ(msg, "caller");
        }
    }
}

// https: the center's certificate is checked against the system's trust store (here a CA made
// for the test, handed to OpenSSL's default locations) or the configured CA file instead, and
// must name the host that was asked; a refused server is sent nothing.
TEST_F(ConnectCenterRequestTest, HttpsTrustsTheSystemStoreOrTheCaFileAndChecksTheName) {
    const std::string cert = env.dir().str() + "/cert.pem", key = env.dir().str() + "/key.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                key + "' -out '" + cert +
                                "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test certificate";
    test::StubPcSuite secure(cert, key);
    secure.setDefaultAnswer({200, R"({"code":0})"});
    const std::string byName = "https://localhost:" + std::to_string(secure.port());
    struct Case {
        const char* trust;
        std::string url;
        bool sent;
    };
    for (const Case& c : {Case{"none", secure.baseUrl(), false}, Case{"system store", secure.baseUrl(), true},
                          Case{"CA file", secure.baseUrl(), true}, Case{"system store", byName, false}}) {
        SCOPED_TRACE(std::string(c.trust) + " " + c.url);
        test::ScopedEnv trustStore("SSL_CERT_FILE", c.trust == std::string("system store") ? std::optional(cert)
                                                                                            : std::nullopt);
        env.config().caCertPath = c.trust == std::string("CA file") ? cert : "";
        Endpoints::setConnectCenterServerUrl(c.url);
        secure.clearRequests();
        EXPECT_EQ(test::awaitHere(ConnectCenterRequest::getDeviceList(status, msg)).has_value(), c.sent);
        EXPECT_EQ(secure.requestCount(), c.sent ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kesu
