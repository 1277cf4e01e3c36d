// The connect-center client against a real stub center on loopback: the cases where nothing
// may go out, the replies that do not count, a center that is down, slow or throttling, https
// trust, and the account's tokens kept out of the log. Then the cloud subscriber against it, a
// running event loop and a real pre-connect registry: what each event sends and in which
// order, the throttle, and the center's failures (down, refusing, slow, a late list for an
// account that is gone), none of which may reach the registry or hold up the loop. Malformed
// and huge lists are center_reply_fuzz's. Last, push messages relayed by the PC suite, through
// the dispatcher and a real bus subscriber: the client id, the notices for the bus, a phone's
// connect request (an unknown phone's pre-connect, or a connection by the PC suite) and what
// goes back to the center.

#include <cstdlib>

#include "cloud/ConnectCenterRequest.h"
#include "cloud/HttpEventSubscriber.h"
#include "core/Log.h"
#include "unit/UnitSupport.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "tok-7f3a9c21e8d4b6";
constexpr char kLastToken[] = "old-5e2b8d17c9a0f4";

// The signed-in account the cloud clients sign with, a stub connect center and PC suite on
// loopback; whatever a test did, the account's tokens never reach the log in clear.
class CloudAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        pcsuite.pointPcsuiteHere(env.config());
        env.config().httpRequestTimeout = 5s;
        env.config().http429Pause = 20ms;
        env.config().connectCenterUrl = center.baseUrl();
        center.setDefaultAnswer({200, R"({"code":0})"});
        env.account().update([](databaseParam& p) {
            p.openid = "open-1";
            p.token = kToken;
            p.lastOpenId = "open-0";
            p.lastToken = kLastToken;
            p.pcDeviceId = "pc-1";
            p.version = "1.2.3";
        });
    }
    void TearDown() override {
        const std::string log = test::todaysLog();
        EXPECT_EQ(log.find(kToken), std::string::npos);
        EXPECT_EQ(log.find(kLastToken), std::string::npos);
    }

    test::HermeticEnv env;
    FakePlatform fake;
    SystemInfo system{fake, env.config()};
    ConnectCenterRequest connectCenter{env.account(), env.config()};
    test::StubPcSuite center;
    test::StubPcSuite pcsuite;
};

class ConnectCenterRequestTest : public CloudAccountTest {
protected:
    int status = -1;
    std::string msg = "caller";
};

// The signed list, report, unbind and event-report requests are PreconnectE2E's; here an
// event created for the control API, by a record without a version.
TEST_F(ConnectCenterRequestTest, CreatedEventIsPostedWithTheServiceVersionWhenTheRecordHasNone) {
    env.account().set(&databaseParam::version, "");
    const Json event{{"eventType", static_cast<int>(ConnectCenterEventType::PhoneConnect)}, {"status", 1}};
    EXPECT_TRUE(test::awaitHere(connectCenter.createEvent(event, status, msg)));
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
    env.account().set(&databaseParam::pcDeviceId, "");
    pcsuite.setAnswer("/pcDeviceInfo", {200, R"({"code":"000000","data":{}})"});
    EXPECT_FALSE(test::awaitHere(connectCenter.getDeviceList(status, msg)));
    EXPECT_EQ(pcsuite.requestCount(), 1u);

    env.account().update([](databaseParam& p) {
        p.pcDeviceId = "pc-1";
        p.token = std::string(kToken) + "\r\nX-Injected: 1";
    });
    EXPECT_FALSE(test::awaitHere(connectCenter.getDeviceList(status, msg)));
    EXPECT_EQ(center.requestCount(), 0u);
}

// Down, slow (the answer after the time-out), throttled (three attempts at most, the last
// answer's code), throttled once then answered; refusing, failing or too large, with a token
// in the answer (kept out of the log). That only an integer zero "code" is accepted, and
// answers cut short or too deep, are center_reply_fuzz's.
TEST_F(ConnectCenterRequestTest, ACenterThatIsDownSlowThrottlingOrRefusing) {
    env.config().httpRequestTimeout = 200ms;
    env.config().httpMaxAnswerBody = 4096;
    const test::CannedAnswer busy{429, R"({"code":10005})"}, answered{200, R"({"code":0})"};
    struct Case {
        const char* what;
        std::vector<test::CannedAnswer> answers;  // queued, the last for every later request
        bool accepted;
        int status;
        std::size_t tries;
    };
    for (const Case& c : {Case{"down", {}, false, -1, 0},
                          Case{"slow", {{200, R"({"code":0})", "application/json", 30s}}, false, -1, 1},
                          Case{"throttled", {busy}, false, 10005, 3}, Case{"throttled once", {busy, answered}, true, 0, 2},
                          Case{"refused", {{200, R"({"code":120000,"msg":"token invalid","token":"tok-7f3a9c21e8d4b6"})"}},
                               false, 120000, 1},
                          Case{"failed", {{500, "server error token=tok-7f3a9c21e8d4b6", "text/plain"}}, false, 500, 1},
                          Case{"too large", {{200, R"({"code":0,"pad":")" + std::string(8192, 'x') + "\"}"}}, false, -1, 1}}) {
        env.config().connectCenterUrl =
            c.answers.empty() ? "http://127.0.0.1:" + std::to_string(test::freeTcpPort()) : center.baseUrl();
        center.clearRequests();
        for (std::size_t i = 0; i + 1 < c.answers.size(); ++i) center.queueAnswer("/device/list", c.answers[i]);
        if (!c.answers.empty()) center.setAnswer("/device/list", c.answers.back());
        status = -1;  // kept, like msg, when nothing answered
        EXPECT_EQ(test::awaitHere(connectCenter.getDeviceList(status, msg)).has_value(), c.accepted) << c.what;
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
    for (const auto& [trust, url, sent] : {std::tuple{std::string("none"), secure.baseUrl(), false},
                                           {"system store", secure.baseUrl(), true},
                                           {"CA file", secure.baseUrl(), true}, {"system store", byName, false}}) {
        SCOPED_TRACE(trust + " " + url);
        test::ScopedEnv trustStore("SSL_CERT_FILE", trust == "system store" ? std::optional(cert) : std::nullopt);
        env.config().caCertPath = trust == "CA file" ? cert : "";
        env.config().connectCenterUrl = url;
        secure.clearRequests();
        EXPECT_EQ(test::awaitHere(connectCenter.getDeviceList(status, msg)).has_value(), sent);
        EXPECT_EQ(secure.requestCount(), sent ? 1u : 0u);
    }
}

// A device-list reply naming phones of the four-character business ids `ids`, and a PC (never
// an entry).
std::string listReply(const std::vector<std::string>& ids) {
    const auto record = [](const std::string& id, int type) {
        return Json{{"deviceId", "cloud-" + id}, {"type", type}, {"bizInfo", {{"conn_base", {{"businessId", id}}}}}};
    };
    Json data = Json::array({record("pc09", 3)});
    for (const auto& id : ids) data.push_back(record(id, 1));
    return Json{{"code", 0}, {"msg", "ok"}, {"data", data}}.dump();
}

class HttpEventSubscriberTest : public CloudAccountTest {
protected:
    void SetUp() override {
        CloudAccountTest::SetUp();
        env.config().telemetryUdpPort = telemetry.port();
        fake.addAdapter("Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:01", "10.0.0.5", "255.255.255.0");
        center.setAnswer("/device/list", {200, listReply({})});
        loop.start();
    }
    void TearDown() override {
        EXPECT_TRUE(subscriber->stop(10s));
        loop.stop();
        center.stop();
        CloudAccountTest::TearDown();
    }

    // Publishes `event` to the subscriber and waits until it has been handled.
    void handle(ServiceEvent event) {
        subscriber->notify(event);
        ASSERT_TRUE(subscriber->waitIdle(20s));
    }
    test::UdpCatcher telemetry;
    EventLoop loop;
    PreconnectRegistry registry{loop, system, env.account(), env.config()};
    ManualClock clock;
    std::shared_ptr<HttpEventSubscriber> subscriber =
        std::make_shared<HttpEventSubscriber>(loop, registry, connectCenter, clock);
};

// Which requests each event sends (an account change's unbind, report and list in that order
// is PreconnectE2E's); list requests within three seconds of the last are skipped, others not.
TEST_F(HttpEventSubscriberTest, EventsSendTheirRequestsAndListsWithinThreeSecondsAreSkipped) {
    handle(ServiceEvent::DeviceListUpdate);
    handle(ServiceEvent::DeviceListUpdate);  // same instant: skipped
    handle(ServiceEvent::Pcsuite);           // skipped too
    handle(ServiceEvent::NetworkChange);     // never throttled; unbinds the account still pending first
    clock.advance(2900ms);
    handle(ServiceEvent::Pcsuite);  // 2.9 s after the network change
    clock.advance(100ms);
    handle(ServiceEvent::DeviceListUpdate);
    clock.advance(3s);
    handle(ServiceEvent::WifiOpen);
    handle(ServiceEvent::DeviceInfoReport);  // only reports
    handle(ServiceEvent::WifiClose);         // sends nothing
    std::vector<std::string> paths;
    for (const auto& request : center.requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/device/list", "/device/unBind", "/device/report", "/device/list",
                                               "/device/list", "/device/report", "/device/list", "/device/report"}));
}

TEST_F(HttpEventSubscriberTest, ACenterThatRefusesIsDownOrSlowChangesNothingAndHoldsNothing) {
    center.setAnswer("/device/list", {200, listReply({"dev1"})});
    handle(ServiceEvent::DeviceListUpdate);
    ASSERT_EQ(registry.getDevicesSize(), 1);

    // Refusing: the report stays pending, the list is kept, a failure record names the code.
    center.setAnswer("/device/report", {200, R"({"code":120000,"msg":"token invalid"})"});
    center.setAnswer("/device/list", {200, R"({"code":120002,"msg":"token expired"})"});
    clock.advance(3s);
    handle(ServiceEvent::LogOn);
    EXPECT_EQ(subscriber->lastReportDeviceInfo().size(), 1u);
    const auto record = telemetry.receive(5s);
    ASSERT_TRUE(record);
    Json failure = Json::parse(*record);
    EXPECT_GT(failure["createTime"].get<long long>(), 1700000000000LL);
    failure.erase("createTime");
    EXPECT_EQ(failure, Json::parse(R"({"pType":0,"eventID":"W688|10316","isDayReport":0,"value":)"
                                   R"({"fail_code":120002,"fail_reason":"token expired","trigger_reason":"LogOnEvent"}})"));

    // Slow: while the center holds the answer the loop runs other work and no pool thread is
    // held (the pool's workers meet in less than the request's limit). The request gives up at
    // its time-out.
    env.config().httpRequestTimeout = 4s;
    center.setAnswer("/device/list", {200, listReply({}), "application/json", 30s});
    clock.advance(3s);
    center.clearRequests();
    subscriber->notify(ServiceEvent::DeviceListUpdate);
    ASSERT_TRUE(center.waitForRequest([](const auto& r) { return r.path == "/device/list"; }, 5s));
    EXPECT_TRUE(loop.call([] {}, 5s));
    EXPECT_TRUE(test::poolWorkersFree(loop, 3s));
    ASSERT_TRUE(subscriber->waitIdle(20s));

    // Down (connection refused): no HTTP status, so no failure record.
    env.config().connectCenterUrl = "http://127.0.0.1:" + std::to_string(test::freeTcpPort());
    clock.advance(3s);
    handle(ServiceEvent::DeviceListUpdate);
    EXPECT_EQ(registry.getDevicesSize(), 1);
    EXPECT_FALSE(telemetry.receive(300ms));
}

TEST_F(HttpEventSubscriberTest, AListForTheAccountSignedOutMeanwhileIsNeverMerged) {
    center.setAnswer("/device/list", {200, listReply({"dev1"}), "application/json", 1s});
    subscriber->notify(ServiceEvent::DeviceListUpdate);
    ASSERT_TRUE(center.waitForRequest([](const auto& r) { return r.path == "/device/list"; }, 5s));

    // Signed out while the center still holds the answer; the change is published.
    env.account().update([](databaseParam& p) {
        p.openid.clear();
        p.token.clear();
    });
    subscriber->notify(ServiceEvent::AccountChange);
    ASSERT_TRUE(subscriber->waitIdle(20s));

    EXPECT_EQ(registry.getDevicesSize(), 0);
    EXPECT_EQ(center.requestCount(), 1u);  // signed out: nothing more is sent
}

// Push messages.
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

class KPushTest : public CloudAccountTest {
protected:
    void SetUp() override {
        CloudAccountTest::SetUp();
        services.bus.addObserver(events);
    }

    Json push(const Json& params) { return services.control("kpush", params); }
    // The bodies the center received as event reports, in order.
    std::vector<Json> reports() const {
        std::vector<Json> out;
        for (const auto& request : center.requestsTo("/event/report")) out.push_back(Json::parse(request.body));
        return out;
    }

    test::TestServices services{system, env.account(), env.config()};
    std::shared_ptr<test::EventRecorder> events = std::make_shared<test::EventRecorder>();
};

// How a message is read is fuzzed; here what each kind does. A known phone's pushed
// pre-connection is PreconnectE2E's.
TEST_F(KPushTest, ClientIdIsStoredAndListAndReportNoticesReachTheBus) {
    EXPECT_EQ(push(message("QUERY_CLIENT_ID", {{"clientId", "abc"}})), kSuccess);
    EXPECT_EQ(env.account().get(&databaseParam::clientId), "abc");
    EXPECT_EQ(push(message("MQTT_CONNECT_SERVER_SUCCESS", {{"clientId", 7}})), kSuccess);
    EXPECT_EQ(env.account().get(&databaseParam::clientId), "");  // not text: the channel has none

    for (const int type : {1, 3, 2, 5}) EXPECT_EQ(push(message("MQTT_SUBSCRIBE_MSG_ARRIVED", {{"type", type}})), kSuccess);
    EXPECT_EQ(events->take(), (test::EventRecorder::Events{"DeviceListUpdate", "DeviceInfoReport"}));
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
                 {{"type", 4}, {"eventId", "ev-8"}, {"ext", {{"accessToken", kToken}, {"connectType", 5}}}}));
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
