// Pre-connection against the real service across network namespaces: the account's device
// list comes from a stand-in connect center, the listed phones are simulated in their own
// nodes, and the PC suite is a stand-in too; then connecting a phone of the account over its
// held pre-connection (with a fresh connection as the fallback), and the pre-connection a push
// message from the cloud asks for. Needs root and `ip netns`.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "e2e/E2EFixture.h"

using namespace std::chrono_literals;
using namespace kesu::test;
using nlohmann::json;

namespace {

// The registry's key of a phone: the hex of the first four characters of its business id.
const std::string kAnswering = "PHA1", kAnsweringKey = "50484131";
const std::string kSilent = "SIL3", kSilentKey = "53494c33";
const std::string kStranger = "STR4", kStrangerKey = "53545234";
const std::string kSuccess = "[PreConnectionThread::run] preConnect result is success, id ";
const std::string kFailed = "[PreConnectionThread::run] preConnect result is failed, id ";
const std::string kAbnormal = "PreConnectionAbnormalNotify, connection appear abnormal id is: ";
const std::string kAccepting = "ACC1", kAcceptingKey = "41434331";
const std::string kRejecting = "REJ2", kRejectingKey = "52454a32";
const std::string kBusy = "BSY3", kBusyKey = "42535933";
const std::string kGone = "GON6", kGoneKey = "474f4e36";
const std::string kPushed = "PSH5";

// The entry of `key` in a preconnect_startScan answer (null when it is not listed).
json scanned(const json& scan, const std::string& key) {
    if (!scan.is_object() || !scan.contains("data")) return nullptr;
    for (const json& device : scan["data"])
        if (device.value("id", "") == key) return device;
    return nullptr;
}

using PreconnectE2E = CloudLabTest;

// Signing in reports the PC to the connect center and fetches the account's list; its phone
// is pre-connected, the scan shows it held, and when the phone asks to be connected it is
// acknowledged, the PC suite is asked to connect it, and the outcome goes back to the phone.
TEST_F(PreconnectE2E, SignInPreconnectsTheListedPhoneWhichThenAsksToBeConnected) {
    listPhones({listed(phone, kAnswering, "2026-12-06 10:00:00.000")});
    auto sim = phoneSim(phone, kAnswering, "answer", {"--ask-connect-after", "15"});
    auto service = startService();
    writeAccount(kOpenId, "13912345678", "tok-e2e");

    const auto list = center->waitForRequest([](const RecordedRequest& r) { return r.path == "/device/list"; }, 15s);
    ASSERT_TRUE(list) << service->output();
    // The center got this PC's report, sent before the device list was asked for.
    const auto requests = center->requests();
    const auto at = [&](const std::string& path) {
        return std::find_if(requests.begin(), requests.end(), [&](const RecordedRequest& r) { return r.path == path; });
    };
    const auto report = at("/device/report");
    ASSERT_NE(report, requests.end());
    EXPECT_LT(report, at("/device/list"));
    EXPECT_EQ(report->method, "POST");
    const json body = json::parse(report->body, nullptr, false);
    ASSERT_TRUE(body.is_array() && body.size() == 1 && body[0].is_object()) << report->body;
    json pcReport = body[0];
    for (const auto& [key, value] : std::map<std::string, json>{
             {"userId", kOpenId}, {"deviceId", "PC-E2E"}, {"type", 3}, {"ext", {{"pc_pcsuite_version", "1.0"}}}})
        EXPECT_EQ(pcReport[key], value) << key;
    // The phones find the PC by its business id and its addresses.
    EXPECT_FALSE(pcReport.value("bluetooth", "").empty()) << pcReport;
    EXPECT_EQ(pcReport["bizInfo"], (json{{"office_suite", {{"businessId", pcReport["bluetooth"]}}}}));
    const json& inets = pcReport["inets"];
    EXPECT_TRUE(inets.is_array() && std::any_of(inets.begin(), inets.end(), [&](const json& inet) {
                    return inet.value("inet", "") == pc.ip && inet.value("localInet", "") == pc.ip &&
                           inet.value("netmark", "") == "255.255.255.0";
                }))
        << pcReport;
    EXPECT_EQ(list->method, "GET");
    for (const auto& [name, value] : {std::pair{"userId", kOpenId}, {"token", "tok-e2e"}, {"deviceId", "PC-E2E"}})
        EXPECT_EQ(list->header(name), value) << name;

    ASSERT_TRUE(service->waitForOutput(kSuccess + kAnsweringKey, 10s)) << service->output() << sim->output();
    const auto asked = receivedBodies(*sim, 1);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0]["bytes"], json::array({22})) << asked[0];
    EXPECT_EQ(asked[0]["open_Id"], kOpenId);

    const json device = scanned(control(pc.ns, "preconnect_startScan"), kAnsweringKey);
    ASSERT_TRUE(device.is_object()) << service->output();
    for (const auto& [key, value] : std::map<std::string, json>{
             {"isConnected", true}, {"connectType", "FARAWAYWLAN"}, {"discoveryType", "faraway"}, {"openId", kOpenId}})
        EXPECT_EQ(device[key], value) << key << " in " << device;

    ASSERT_TRUE(sim->waitForOutput("SIM PRECONNECT_ASKED", 20s)) << sim->output();
    const auto connect = pcsuite->waitForRequest([](const RecordedRequest& r) { return r.path == "/connectDevice"; }, 10s);
    ASSERT_TRUE(connect) << service->output();
    EXPECT_EQ(json::parse(connect->body, nullptr, false),
              (json{{"requestSource", "preconnect"}, {"eventId", "12345678"}, {"deviceId", kAnsweringKey}}))
        << connect->body;

    ASSERT_TRUE(sim->waitForOutput("\"bytes\":[27]", 10s)) << sim->output() << service->output();
    const auto bodies = receivedBodies(*sim, 3);
    ASSERT_EQ(bodies.size(), 3u) << sim->output();
    EXPECT_EQ(bodies[1]["bytes"], json::array({25})) << bodies[1];
    EXPECT_EQ(bodies[2]["bytes"], json::array({27})) << bodies[2];
    EXPECT_EQ(json::parse(bodies[2].value("extra_info", ""), nullptr, false),
              (json{{"retCode", 0}, {"retMsg", "connected"}}))
        << bodies[2];
}

// When another account takes over, through the database or the PC suite's request, and also
// after a sign-out in between, the PC is unbound once from the account that left, with that
// account's credentials, before it is reported for the new one. Reading the same account
// again, signing out and starting signed in unbind nothing.
TEST_F(PreconnectE2E, AnotherAccountUnbindsThePreviousOneOnce) {
    struct Step {
        std::string openId, token;  // empty: signed out
        std::string unbound;        // the open id unbound before the report ("" when none)
    };
    const std::vector<Step> steps = {{"open-A", "tok-A", ""}, {"open-B", "tok-B", "open-A"}, {"open-B", "tok-B", ""},
                                     {"", "", ""},            {"open-C", "tok-C", "open-B"}, {"open-A", "tok-A2", "open-C"}};
    const std::map<std::string, std::string> tokens = {{"open-A", "tok-A"}, {"open-B", "tok-B"}, {"open-C", "tok-C"}};
    listPhones({});
    for (const bool throughDatabase : {true, false}) {
        SCOPED_TRACE(throughDatabase ? "database" : "accountChange");
        std::unique_ptr<kesu::test::ServiceProcess> service;
        if (!throughDatabase) {
            writeAccount("", "");
            service = startService();
        }
        for (const Step& step : steps) {
            SCOPED_TRACE(step.openId);
            center->clearRequests();
            const auto logged = service ? service->output().size() : 0;
            if (throughDatabase) {
                writeAccount(step.openId, "13912345678", step.token);
                if (!service) service = startService();  // the first account is there at start-up
            } else {
                EXPECT_EQ(control(pc.ns, "accountChange", {step.openId, step.token, "13912345678", home + "/store"}),
                          (json{{"error", 0}, {"error_message", "accountChange request success"}}));
            }
            if (step.openId.empty()) {
                ASSERT_TRUE(service->waitForOutput("[HttpEventSubscriber::reportDeviceInfo] not signed in, no report",
                                                   15s, logged))
                    << service->output();
                EXPECT_TRUE(center->requestsTo("/device/unBind").empty());
                continue;
            }
            const auto report = center->waitForRequest(
                [&](const RecordedRequest& r) { return r.path == "/device/report" && r.header("userId") == step.openId; },
                15s);
            ASSERT_TRUE(report) << service->output();
            EXPECT_EQ(report->header("token"), step.token);
            const auto unbinds = center->requestsTo("/device/unBind");
            if (step.unbound.empty()) {
                EXPECT_TRUE(unbinds.empty()) << unbinds.front().header("userId");
                continue;
            }
            ASSERT_EQ(unbinds.size(), 1u);
            EXPECT_EQ(unbinds[0].header("userId"), step.unbound);
            EXPECT_EQ(unbinds[0].header("token"), tokens.at(step.unbound));
            EXPECT_EQ(unbinds[0].header("deviceId"), "PC-E2E");
            EXPECT_EQ(json::parse(unbinds[0].body, nullptr, false), json::array({"PC-E2E"}));
        }
        service->stop(SIGTERM, 5s);
    }
}

// A service that starts signed in (after a reboot, say) pre-connects without waiting for
// another event. A phone that drops its link is torn down and reported, then held again while
// it listens; once it is gone for good the scan shows it listed but not held.
TEST_F(PreconnectE2E, StartedSignedInHoldsAPhoneWhoseDroppedLinkIsTakenUpAgain) {
    listPhones({listed(phone, kAnswering, "2026-12-06 10:00:00.000")});
    auto sim = phoneSim(phone, kAnswering, "answer", {"--close-after", "8"});
    writeAccount(kOpenId, "13912345678");
    auto service = startService();

    ASSERT_TRUE(service->waitForOutput(kSuccess + kAnsweringKey, 15s)) << service->output() << sim->output();
    ASSERT_TRUE(sim->waitForOutput("SIM LINKS_CLOSED", 15s)) << sim->output();
    ASSERT_TRUE(service->waitForOutput(kAbnormal + kAnsweringKey, 10s)) << service->output();
    const auto closedAt = sim->output().find("SIM LINKS_CLOSED");
    EXPECT_TRUE(sim->waitForOutput("SIM TCP_ANSWERED 23", 10s, closedAt)) << sim->output() << service->output();
    ASSERT_TRUE(service->waitForOutput(kSuccess + kAnsweringKey, 10s, service->output().find(kAbnormal)));

    const auto before = service->output().size();
    sim->stop(SIGTERM, 5s);
    ASSERT_TRUE(service->waitForOutput(kAbnormal + kAnsweringKey, 10s, before)) << service->output();
    const json device = scanned(control(pc.ns, "preconnect_startScan"), kAnsweringKey);
    ASSERT_TRUE(device.is_object()) << service->output();
    EXPECT_EQ(device["isConnected"], false) << device;
}

// Listed phones that never answer, or answer for another account, are tried at most twice
// and then left alone, while the other listed phone is held.
TEST_F(PreconnectE2E, RefusingPhonesAreGivenUpAfterTwoTriesWhileAnotherIsHeld) {
    const auto quiet = addPhone("phone2", 3);
    const auto other = addPhone("phone3", 4);
    // The refusing phones reported last, so they are tried first.
    listPhones({listed(phone, kAnswering, "2026-12-06 10:00:00.000"), listed(quiet, kSilent, "2026-12-06 11:00:00.000"),
                listed(other, kStranger, "2026-12-06 12:00:00.000")});
    auto answering = phoneSim(phone, kAnswering, "answer");
    auto silent = phoneSim(quiet, kSilent, "silent");
    auto stranger = phoneSim(other, kStranger, "answer", {"--openid", "another-open"});
    auto service = startService();
    writeAccount(kOpenId, "13912345678");

    ASSERT_TRUE(service->waitForOutput(kSuccess + kAnsweringKey, 20s)) << service->output();
    ASSERT_TRUE(service->waitForOutput(kFailed + kSilentKey, 20s)) << service->output();
    ASSERT_TRUE(service->waitForOutput(kFailed + kSilentKey, 20s, service->output().find(kFailed + kSilentKey) + 1))
        << service->output();
    EXPECT_TRUE(service->waitForOutput("mobile device openId is different of PC", 1s)) << service->output();
    // A third try would follow the scheduler's next tick.
    const auto silentTried = silent->output().size();
    const auto strangerTried = stranger->output().size();
    EXPECT_FALSE(silent->waitForOutput("SIM TCP_REQUEST", 5s, silentTried)) << silent->output();
    EXPECT_FALSE(stranger->waitForOutput("SIM TCP_REQUEST", 1s, strangerTried)) << stranger->output();
    EXPECT_EQ(occurrences(silent->output(), "SIM TCP_REQUEST"), 2) << silent->output();
    const auto strangerTries = occurrences(stranger->output(), "SIM TCP_REQUEST");
    EXPECT_GE(strangerTries, 1);
    EXPECT_LE(strangerTries, 2) << stranger->output();
    EXPECT_EQ(occurrences(answering->output(), "SIM TCP_ANSWERED 23"), 1) << answering->output();
}

// The user picks a listed phone the scheduler had given up on: the request waits for the
// pre-connection and answers success; a held phone and an unlisted id answer at once. While
// a pick waits on the phone silent at first, and a connection waits on another silent phone,
// a HeartBeat is answered.
TEST_F(PreconnectE2E, UserPickWaitsForThePreconnection) {
    auto service = startServiceGivenUpOn(phone, kAnswering);
    if (HasFailure()) return;
    {
        const auto other = addPhone("phone2", 3);
        auto silentPick = phoneSim(phone, kAnswering, "silent");
        auto silentConnect = startSimulator(other.ns, {"--iface-ip", other.ip, "--announce-every", "1", "--tcp-port",
                                                       "10191", "--answer", "silent", "--id", kSilent});
        ASSERT_TRUE(service->waitForOutput("Insert ssdp device, deviceId: " + kSilentKey, 10s)) << service->output();
        auto picked = std::async(std::launch::async, [&] { return control(pc.ns, "preconnect_preconnect", {kAnsweringKey}); });
        auto connected = std::async(std::launch::async, [&] { return control(pc.ns, "connectSSDP", {kSilentKey}); });
        ASSERT_TRUE(silentPick->waitForOutput("SIM TCP_REQUEST", 10s)) << silentPick->output();
        ASSERT_TRUE(silentConnect->waitForOutput("SIM TCP_REQUEST", 10s)) << silentConnect->output();
        const json alive = control(pc.ns, "HeartBeat");
        EXPECT_TRUE(alive.is_object() && alive.value("data", "") == "Alive") << alive;
        EXPECT_EQ(picked.wait_for(0s), std::future_status::timeout) << "the pick ended before the HeartBeat";
        EXPECT_EQ(connected.wait_for(0s), std::future_status::timeout) << "the connection ended before the HeartBeat";
        control(pc.ns, "cancelSSDPConnect");
        json pick = picked.get();
        EXPECT_EQ(pick["error_message"], "Preconnect_preconnect failed") << pick;
    }

    auto sim = phoneSim(phone, kAnswering, "answer");
    EXPECT_EQ(control(pc.ns, "preconnect_preconnect", {kAnsweringKey}),
              (json{{"error", 0}, {"error_message", "Preconnect_preconnect success"}}))
        << service->output();
    EXPECT_TRUE(sim->waitForOutput("SIM TCP_ANSWERED 23", 1s)) << sim->output();
    EXPECT_EQ(control(pc.ns, "preconnect_preconnect", {kAnsweringKey}),
              (json{{"error", 0}, {"error_message", "This device is already preconnect"}}));
    const json unknown = control(pc.ns, "preconnect_preconnect", {"00000000"});
    EXPECT_NE(unknown["error"], 0) << unknown;
    EXPECT_EQ(unknown["error_message"], "Preconnect_preconnect device not found");
}

json reply(int error, const std::string& message, const std::string& data, const std::string& steps) {
    return {{"error", error}, {"error_message", message}, {"data", data}, {"connection_steps", steps}};
}

// The connection requests ([0]) a phone received, in order.
std::vector<json> connectRequests(ServiceProcess& sim) {
    std::vector<json> requests;
    for (json& body : receivedBodies(sim))
        if (body.is_object() && body.value("bytes", json()) == json::array({0})) requests.push_back(std::move(body));
    return requests;
}

// One held phone per answer, one service: the request travels over the held link and the
// phone's answer there makes the reply; a phone silent on its link is connected afresh; an id
// that is not listed, or listed but not held, is not found.
TEST_F(PreconnectE2E, HeldPhonesAnswerOverTheirLinkOrAFreshOne) {
    const auto rejecting = addPhone("phone2", 3);
    const auto busy = addPhone("phone3", 4);
    const auto silent = addPhone("phone4", 5);
    listPhones({listed(phone, kAccepting, "2026-12-06 10:00:00.000"), listed(rejecting, kRejecting, "2026-12-06 10:00:01.000"),
                listed(busy, kBusy, "2026-12-06 10:00:02.000"), listed(silent, kSilent, "2026-12-06 10:00:03.000"),
                // Nobody at that address; reported first, so it is tried last.
                listed({"", "", "10.77.0.9"}, kGone, "2026-12-06 09:00:00.000")});
    auto accepts = phoneSim(phone, kAccepting, "answer", {"--held-answer", "accept"});
    auto rejects = phoneSim(rejecting, kRejecting, "answer", {"--held-answer", "reject"});
    auto busies = phoneSim(busy, kBusy, "answer", {"--held-answer", "busy"});
    auto falls = phoneSim(silent, kSilent, "answer", {"--held-answer", "silent", "--answer", "accept"});
    auto service = startService();
    writeAccount(kOpenId, "13912345678");
    for (const std::string& key : {kAcceptingKey, kRejectingKey, kBusyKey, kSilentKey})
        ASSERT_TRUE(service->waitForOutput(kSuccess + key, 20s)) << key << "\n" << service->output();

    for (const std::string& key : {std::string("00000000"), kGoneKey})
        EXPECT_EQ(control(pc.ns, "preconnect_connect", {key, "", "1"}),
                  reply(-10002, "Preconnect device not find", "", "_WFD:-1"))
            << key;

    EXPECT_EQ(control(pc.ns, "preconnect_connect", {kAcceptingKey, "", "1"}),
              reply(0, "", phone.ip, "_WFD:0_WSR:0_WRR:0_WPR:0"))
        << service->output();
    // The phone printed its request before it answered; the output may just be on its way.
    ASSERT_TRUE(accepts->waitForOutput("SIM TCP_ANSWERED 1", 2s)) << accepts->output();
    const auto requests = connectRequests(*accepts);
    ASSERT_EQ(requests.size(), 1u) << accepts->output();
    json request = requests[0];
    for (const char* key : {"deviceName", "channel", "id", "open_Id", "service_id", "target_id", "account", "type"})
        EXPECT_TRUE(request.contains(key)) << key << " missing in " << request;
    EXPECT_EQ(request["open_Id"], kOpenId);
    // A string holding the JSON text.
    EXPECT_EQ(json::parse(request.value("extra_info", ""), nullptr, false), (json{{"isAutoConnect", "1"}})) << request;
    EXPECT_EQ(occurrences(accepts->output(), "SIM TCP_ACCEPTED"), 1) << accepts->output();

    EXPECT_EQ(control(pc.ns, "preconnect_connect", {kRejectingKey, "", "0"}),
              reply(-10004, "phone is rejected", "3", "_WFD:0_WSR:0_WRR:0_WPR:-3"))
        << service->output();
    EXPECT_EQ(control(pc.ns, "preconnect_connect", {kBusyKey, "", "0"}),
              reply(-10001, "phone is busy", "", "_WFD:0_WSR:0_WRR:0_WPR:-2"))
        << service->output();

    EXPECT_EQ(control(pc.ns, "preconnect_connect", {kSilentKey, "", "0"}),
              reply(0, "", silent.ip, "_WFD:0_WSR:0_WRR:-1_TF:0_WO:0"))
        << service->output() << falls->output();
    ASSERT_TRUE(falls->waitForOutput("SIM TCP_ANSWERED 1", 2s)) << falls->output();
    const auto tries = connectRequests(*falls);
    ASSERT_EQ(tries.size(), 2u) << falls->output();
    EXPECT_TRUE(tries[0].contains("extra_info")) << tries[0];
    EXPECT_FALSE(tries[1].contains("extra_info")) << tries[1];
    EXPECT_GE(occurrences(falls->output(), "SIM TCP_ACCEPTED"), 2) << falls->output();
    // The link that failed to answer is given up.
    EXPECT_TRUE(service->waitForOutput(kAbnormal + kSilentKey, 5s)) << service->output();
}

// A phone asks through the cloud to be pre-connected: the push message makes the service
// pre-connect it at once, though the scheduler had given up on it, and the outcome goes to the
// connect center as the event's report.
TEST_F(PreconnectE2E, PushedPreconnectRequestPreconnectsAndReportsTheEvent) {
    auto service = startServiceGivenUpOn(phone, kPushed);
    if (HasFailure()) return;
    auto sim = phoneSim(phone, kPushed, "answer");

    const json notice{{"data",
                       {{"cmd", "MQTT_SUBSCRIBE_MSG_ARRIVED"},
                        {"exdata",
                         {{"type", 4},
                          {"eventId", "ev-1"},
                          {"ext", {{"businessId", kPushed}, {"connectType", "PreConnect"}}}}}}}};
    EXPECT_EQ(control(pc.ns, "kpush", notice), (json{{"error", 0}, {"error_message", "kpush success"}}))
        << service->output();
    EXPECT_TRUE(sim->waitForOutput("SIM TCP_ANSWERED 23", 1s)) << sim->output();
    const auto report =
        center->waitForRequest([](const RecordedRequest& r) { return r.path == "/event/report"; }, 5s);
    ASSERT_TRUE(report) << service->output();
    EXPECT_EQ(report->method, "POST");
    EXPECT_EQ(json::parse(report->body, nullptr, false),
              (json{{"userId", kOpenId},
                    {"ext", {{"eventId", "ev-1"}}},
                    {"eventId", "ev-1"},
                    {"status", 1},
                    {"retCode", 0},
                    {"retMsg", ""}}))
        << report->body;

    EXPECT_EQ(control(pc.ns, "kpush", "not an object"), (json{{"error", -10000}, {"error_message", "kpush data nil"}}));
}

}  // namespace
