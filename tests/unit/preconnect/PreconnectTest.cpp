// The pre-connect handshake, the held link and the connection over it, against the simulated
// phone on loopback; then the registry and the scheduler on the loop. The registry: merging
// cloud device lists into entries, the candidate order, and the daily device-list record (its
// failure record is checked in HttpEventSubscriberTest); what a write emits is what the
// scheduler's pick and the moved phone's link below wait for.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "connect/PhoneFrame.h"
#include "connect/Step.h"
#include "phonesim/PhoneSimulator.h"
#include "preconnect/ConnectFlow.h"
#include "preconnect/DeviceWaitForPreConnect.h"
#include "preconnect/PreConnectEventSubscriber.h"
#include "unit/UnitSupport.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Mode = phonesim::PreconnectReply::Mode;

phonesim::PreconnectReply modeReply(Mode mode) {
    phonesim::PreconnectReply reply;
    reply.mode = mode;
    return reply;
}
// A reply whose `field` is `value`.
phonesim::PreconnectReply replyWith(std::string phonesim::PreconnectReply::*field, const std::string& value) {
    phonesim::PreconnectReply reply;
    reply.*field = value;
    return reply;
}

// The pre-connection tests: the PC the tests talk for, a running event loop, a stub PC suite,
// cloud records that point at a simulated phone on loopback, the handshake run on the loop,
// entries in the registry, held or not, and the connection over a held one.
class PreconnectTest : public test::PcIdentityTest {
protected:
    void SetUp() override {
        PcIdentityTest::SetUp();
        pcsuite.pointPcsuiteHere(env.config());
        env.config().preconnectHandshakeTimeout = 400ms;
        env.config().preconnectConnectTimeout = 400ms;
        env.config().httpWaitTimeout = 2s;
        env.config().httpRequestTimeout = 2s;
        fake.setPingResult(false);  // a ping's outcome does not race the connect
        env.config().preconnectPeriod = 20ms;
        env.config().telemetryUdpPort = test::freeUdpPort();
        loop.start();
    }
    void TearDown() override {
        scheduler.stop();
        loop.stop();
    }

    // A device of the account's cloud list: business id (its first 4 characters make the
    // registry's key; "SIMP..." is the simulator's default identity), type (1: phone), report
    // time, first address, Bluetooth address and model.
    static Json cloudRecord(const std::string& business = "SIMPHONE01", int type = 1,
                            const std::string& reportTime = "2026-12-06 10:00:00.000", const std::string& ip = "127.0.0.1",
                            const std::string& bluetooth = "", const std::string& model = "M1") {
        return {{"type", type},           {"reportTime", reportTime},
                {"bluetooth", bluetooth}, {"model", model},
                {"bizInfo", {{"conn_base", {{"businessId", business}}}}}, {"inets", {{{"localInet", ip}}}}};
    }

    // An entry for the phone listening on `port` of 127.0.0.1 (its second address; the first
    // is blank), selected for FARAWAYWLAN.
    std::shared_ptr<DeviceWaitForPreConnect> entryFor(int port) {
        env.config().phoneTcpPort = port;
        auto record = std::make_shared<FarawayDevice>();
        Json cloud = cloudRecord();
        cloud["inets"] = {{{"localInet", ""}}, {{"localInet", "127.0.0.1"}}};
        record->setAllInfo(cloud);
        auto entry = std::make_shared<DeviceWaitForPreConnect>(loop, system, env.account(), env.config(),
                                                               record->getDeviceId(), record,
                                                               [this](const std::string&) { ++notices; });
        entry->setConnectType(FarawayDevice::kWlan);
        return entry;
    }

    // The handshake on the loop; nullopt when it did not end in time.
    std::optional<bool> handshake(const std::shared_ptr<DeviceWaitForPreConnect>& entry) {
        auto done = boost::asio::co_spawn(loop.executor(), entry->startPreConnect(), boost::asio::use_future);
        if (done.wait_for(10s) != std::future_status::ready) return std::nullopt;
        const bool ok = done.get();
        if (ok) entry->setIsConnected(true);
        return ok;
    }

    // The phone's next received body whose tag is `tag` (others skipped); "" when none came
    // within 5 s of the last.
    static std::string nextOfTag(phonesim::Listener& phone, int tag) {
        for (auto body = phone.request(5s); body; body = phone.request(5s))
            if (phoneFrameTag(*body) == tag) return *body;
        return "";
    }

    // A phone that answers the pre-connect request with `reply`, as the signed-in account, and
    // a connection request on its held link as `held` says (silent on a fresh link).
    static phonesim::Listener::Options phoneOptions(phonesim::PreconnectReply reply = {},
                                                    std::optional<phonesim::Answer> held = std::nullopt) {
        if (reply.openId == "sim-open-id") reply.openId = "openid-of-pc";
        phonesim::Listener::Options options;
        options.answer = phonesim::Answer::Silent;
        options.preconnect = reply;
        options.heldAnswer = held;
        return options;
    }

    // An entry in the registry whose device reported at `reportTime`.
    std::shared_ptr<DeviceWaitForPreConnect> add(const std::string& business, const std::string& reportTime,
                                                 int failures = 0) {
        auto record = std::make_shared<FarawayDevice>();
        record->setAllInfo(cloudRecord(business, 1, reportTime));
        auto entry = std::make_shared<DeviceWaitForPreConnect>(loop, system, env.account(), env.config(),
                                                               record->getDeviceId(), record);
        entry->setFarawayWlanConnectCount(failures);
        registry.addDevices(entry->getDeviceId(), entry);
        return entry;
    }
    // An entry of the simulated phone `phone` in the registry, its link held.
    std::shared_ptr<DeviceWaitForPreConnect> held(phonesim::Listener& phone) {
        env.config().phoneTcpPort = phone.port();
        const auto entry = add("SIMP", "2026-12-06 10:00:00.000");
        entry->setConnectType(FarawayDevice::kWlan);
        EXPECT_EQ(handshake(entry), true);
        return entry;
    }
    Json connect(const std::string& id) {
        auto lease = arbiter.tryAcquire(ConnectionArbiter::Kind::HeldLink);
        EXPECT_TRUE(lease);
        std::string deviceType;
        ConnectFlow flow(lease, registry);
        // On the registry's loop, which owns the held link, as the dispatcher runs it.
        return Json::parse(
            boost::asio::co_spawn(loop.executor(), flow.start(id, deviceType, "1"), boost::asio::use_future).get());
    }
    static Json reply(int error, const std::string& message, const std::string& data, const std::string& steps) {
        return {{"error", error}, {"error_message", message}, {"data", data}, {"connection_steps", steps}};
    }

    static std::vector<std::string> keys(const std::vector<PreconnectRegistry::Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e->getDeviceId());
        return out;
    }
    static std::string key(const std::string& business) { return deviceKeyOf(business); }

    test::StubPcSuite pcsuite;
    std::atomic<int> notices{0};  // ends of held links the entries of entryFor() reported
    // The service's registry and scheduler (the scheduler runs when a test says so).
    PreconnectRegistry registry{loop, system, env.account(), env.config()};
    PreconnectScheduler scheduler{loop, registry};
    ConnectionArbiter arbiter;
};

// What the process's descriptors point at (sockets by inode), sorted: a failed comparison shows
// which one was left open or went missing.
std::vector<std::string> openDescriptors() {
    std::vector<std::string> targets;
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
        targets.push_back(std::filesystem::read_symlink(fd.path(), ignored).string());
    std::sort(targets.begin(), targets.end());
    return targets;
}

std::string stepEntry(const StepStruct& step, Result result) {
    return sharedStep().getConnectCodeV2(step) + sharedStep().getConnectResult(step, result);
}

// The accepted handshake holds the link. Frames that are not requests stay
// queued, oldest first, up to a bound; a request behind a flood is still answered, and with the
// PC suite down the phone still gets an (empty) result. The phone's request over the held link
// with the PC suite up and the notice when the phone goes are PreconnectE2E's.
TEST_F(PreconnectTest, AcceptedHandshakeHoldsTheLinkAndBoundsThePhonesFrames) {
    env.config().pcsuitePort = test::freeTcpPort();
    env.config().preconnectQueueMaxFrames = 8;
    phonesim::Listener phone(phoneOptions());
    const auto entry = entryFor(phone.port());
    ASSERT_EQ(handshake(entry), true);
    // Only the ping outcome is traced for an attempt that succeeded.
    EXPECT_EQ(entry->getPreConnectStep(), stepEntry(sharedStep().OS4_WLAN_PING_ADDRESS, Result::FAILED));
    EXPECT_EQ(Json::parse(nextOfTag(phone, 22)),
              Json({{"bytes", {22}}, {"deviceName", "Off****-PC"}, {"channel", 0}, {"id", 87654321},
                    {"open_Id", "openid-of-pc"}, {"service_id", "com.kesu.pcsuite.SERVICE"},
                    {"target_id", "aabbccddeeff"}, {"account", "138****5678"}, {"type", 1}}));

    ASSERT_TRUE(phone.sendToAll(R"({"bytes":[30],"n":1})"));
    ASSERT_TRUE(phone.sendToAll(R"({"bytes":[31],"n":2})"));
    ASSERT_TRUE(phone.sendToAll(R"({"bytes":[24]})"));  // answered, not queued
    ASSERT_FALSE(nextOfTag(phone, 27).empty());
    std::vector<std::string> queued;
    for (Bytes frame; entry->getQueueMessage(frame);) queued.push_back(phoneFrameBody(frame));
    EXPECT_EQ(queued, (std::vector<std::string>{R"({"bytes":[30],"n":1})", R"({"bytes":[31],"n":2})"}));

    ASSERT_TRUE(phone.sendToAll(R"({"bytes":[30],"pad":")" + std::string(1000, 'x') + "\"}", 3000));
    ASSERT_TRUE(phone.sendToAll(R"({"bytes":[24]})"));
    const auto extraInfo = [&](int tag) {
        return Json::parse(nextOfTag(phone, tag), nullptr, false).value("extra_info", Json());
    };
    EXPECT_EQ(extraInfo(25), "");    // the acknowledgement
    EXPECT_EQ(extraInfo(27), "{}");  // the result
    EXPECT_EQ(loop.call([&] { return entry->queuedMessages(); }), std::optional<std::size_t>(8));
}

// A phone that fails the handshake (or is not there) ends the attempt within the time-outs,
// names the failed step, and leaves no descriptor behind once the link is destroyed. A silent
// phone and another account's are PreconnectE2E's.
TEST_F(PreconnectTest, RefusedHandshakes) {
    const auto& step = sharedStep();
    const std::string pingFailed = stepEntry(step.OS4_WLAN_PING_ADDRESS, Result::FAILED) + "_";
    struct Case {
        const char* name;
        phonesim::PreconnectReply reply;
        const StepStruct& failed;
        bool listening = true;
    };
    const std::string blank = R"({"bytes": [23],"open_Id":"openid-of-pc","target_id":"SIMPHONE01"})";
    const Case cases[] = {
        {"other device", replyWith(&phonesim::PreconnectReply::targetId, "OTHERPHONE"), step.OS4_WLAN_PARSER_DEVICE_INFO},
        {"blank in the kind", replyWith(&phonesim::PreconnectReply::body, blank), step.OS4_WLAN_PARSER_DEVICE_INFO},
        {"garbage", modeReply(Mode::Garbage), step.OS4_WLAN_RECV_DEVICE_INFO},
        {"half frame", modeReply(Mode::HalfFrame), step.OS4_WLAN_RECV_DEVICE_INFO},
        {"1 MiB frame", modeReply(Mode::Huge), step.OS4_WLAN_RECV_DEVICE_INFO},
        {"hang-up", modeReply(Mode::HangUp), step.OS4_WLAN_RECV_DEVICE_INFO},
        {"nobody listening", {}, step.OS4_WLAN_CONNECT_ADDRESS, false},
    };
    // One attempt first: what lives for the whole process (the pool, the log file) is set up.
    {
        phonesim::Listener phone(phoneOptions(modeReply(Mode::HangUp)));
        EXPECT_EQ(handshake(entryFor(phone.port())), false);
    }
    loop.call([] {});
    const auto descriptors = openDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        phonesim::Listener phone(phoneOptions(c.reply));
        ASSERT_TRUE(phone.ok());
        const auto entry = entryFor(c.listening ? phone.port() : test::freeTcpPort());
        EXPECT_EQ(handshake(entry), false);
        EXPECT_EQ(entry->getPreConnectStep(), pingFailed + stepEntry(c.failed, Result::FAILED));
        entry->getFarawayDevice()->destroyClient();
    }
    loop.call([] {});  // the links' closes have run
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(notices, 0);
}

// The reply of every answer on the held link and the fallback that succeeds are
// PreconnectE2E's; here the waits that must end early and the fallback that fails.
// A held link that breaks ends the wait for its answer at once, not at the time-out; the fresh
// link then finds the phone silent, or nobody listening.
TEST_F(PreconnectTest, ABrokenLinkEndsTheAnswerWaitAndAFailedFreshLinkIsAFailure) {
    env.config().connectFlowAnswerTimeout = 60s;
    env.config().connectFlowFallbackTimeout = 500ms;
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "nobody listening" : "silent");
        phonesim::Listener phone(phoneOptions({}, phonesim::Answer::HangUp));
        const auto entry = held(phone);
        if (refused) env.config().phoneTcpPort = test::freeTcpPort();
        auto result = std::async(std::launch::async, [&] { return connect(entry->getDeviceId()); });
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(result.get(), reply(-10000, "parser phone data failed", "",
                                      refused ? "_WFD:0_WSR:0_WRR:-1_TF:-1_WO:-1" : "_WFD:0_WSR:0_WRR:-1_TF:0_WO:-1"));
        registry.removeAll();
    }
}

// A cancel ends the wait for the phone's answer at once, long before its time-out; the held
// link stays held and no fresh link is tried. A cancel of another kind of connection does not
// touch this one.
TEST_F(PreconnectTest, CancelEndsTheAnswerWaitAtOnce) {
    env.config().connectFlowAnswerTimeout = 120s;
    phonesim::Listener phone(phoneOptions({}, phonesim::Answer::Silent));
    const auto entry = held(phone);
    auto result = std::async(std::launch::async, [&] { return connect(entry->getDeviceId()); });
    ASSERT_FALSE(nextOfTag(phone, 0).empty());  // the request is out: the flow waits for the answer
    EXPECT_FALSE(arbiter.cancel(ConnectionArbiter::Kind::PcInitiated));
    EXPECT_TRUE(arbiter.cancel(ConnectionArbiter::Kind::HeldLink));
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    // Seen just before the wait or in it.
    const Json cancelled = result.get();
    const std::string steps = cancelled["connection_steps"];
    EXPECT_TRUE(steps == "_WFD:0_WSR:0" || steps == "_WFD:0_WSR:0_WRR:-90") << cancelled;
    EXPECT_EQ(cancelled, reply(-10005, "CANCEL", "", steps));
    EXPECT_TRUE(entry->getIsConnected());
    EXPECT_EQ(phone.links(), 1u);
}

TEST_F(PreconnectTest, MergeKeepsOneEntryPerPhysicalDeviceAndNoPc) {
    // A list and the entries it leaves.
    for (const auto& [name, list, expected] : std::vector<std::tuple<const char*, Json, std::vector<std::string>>>{
             {"a PC is never an entry", {cloudRecord("AAAA", 3), cloudRecord("BBBB", 1, "")}, {key("BBBB")}},
             {"same Bluetooth and model: the newest report stays",
              {cloudRecord("AAAA", 1, "2026-12-06 10:00:00.000", "10.0.0.1", "bt:1"),
               cloudRecord("BBBB", 1, "2026-12-06 11:00:00.000", "10.0.0.2", "bt:1")},
              {key("BBBB")}},
             {"same Bluetooth, other model: both stay",
              {cloudRecord("AAAA", 1, "2026-12-06 10:00:00.000", "10.0.0.1", "bt:1", "M1"),
               cloudRecord("BBBB", 1, "2026-12-06 11:00:00.000", "10.0.0.2", "bt:1", "M2")},
              {key("AAAA"), key("BBBB")}},
             {"no Bluetooth: never merged",
              {cloudRecord("AAAA"), cloudRecord("BBBB", 2, "2026-12-06 11:00:00.000")},
              {key("AAAA"), key("BBBB")}},
             {"no business id: dropped", {cloudRecord("")}, {}},
             {"an empty list removes every entry", Json::array(), {}}}) {
        SCOPED_TRACE(name);
        registry.removeAll();
        registry.addFarawayDevices({{"data", list}});
        auto kept = keys(registry.getAllDevices());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, expected);
    }
}

// A connected device whose first address moved is told to disconnect; the entry stays, in the
// same record, with the new data. An account mismatch lasts until a newer report.
TEST_F(PreconnectTest, ConnectedDeviceThatMovedIsToldToDisconnect) {
    phonesim::Listener phone(phoneOptions());
    env.config().phoneTcpPort = phone.port();
    const std::string id = key("SIMPHONE01");
    registry.addFarawayDevices({{"data", {cloudRecord("SIMP")}}});
    PreconnectRegistry::Entry entry;
    ASSERT_TRUE(registry.lookupDevices(id, entry));
    entry->setConnectType(FarawayDevice::kWlan);
    auto concrete = std::static_pointer_cast<DeviceWaitForPreConnect>(entry);
    ASSERT_EQ(handshake(concrete), true);
    const auto record = entry->getFarawayDevice();
    entry->setIsOpenIdSame(false);

    std::promise<void> ended;
    std::atomic<bool> endedOnce{false};
    auto linkEnded = registry.changes().subscribe([&](const RegistryChange& c) {
        if (c.cause == RegistryChange::Cause::LinkEnded && c.concerns(id) && !endedOnce.exchange(true)) ended.set_value();
    });
    // The disconnect flag lasts only until the loop has torn the link down, so the phone's side
    // is what is checked.
    registry.addFarawayDevices({{"data", {cloudRecord("SIMP", 1, "2026-12-06 10:00:00.000", "127.0.0.9")}}});
    EXPECT_TRUE(phone.pcClosed(5s));
    ASSERT_TRUE(registry.lookupDevices(id, entry));
    EXPECT_EQ(entry->getFarawayDevice(), record);
    EXPECT_EQ(record->info().iNets.front().localInet, "127.0.0.9");
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);  // torn down and reported
    EXPECT_FALSE(entry->getIsConnected());
    EXPECT_FALSE(entry->getIsOpenIdSame());
    registry.addFarawayDevices({{"data", {cloudRecord("SIMP", 1, "2026-12-06 12:00:00.000", "127.0.0.9")}}});
    EXPECT_TRUE(entry->getIsOpenIdSame());
}

TEST_F(PreconnectTest, CandidatesStartWithTheLastPadAndPhoneThenNewestFirst) {
    registry.addFarawayDevices({{"data",
                                 {cloudRecord("OLDS", 1, "2026-12-01 10:00:00.000"), cloudRecord("NEWS"),
                                  cloudRecord("MIDS", 1, "2026-12-03 10:00:00.000"),
                                  cloudRecord("PADS", 2, "2026-11-01 10:00:00.000"),
                                  cloudRecord("PHON", 1, "2026-11-02 10:00:00.000"), cloudRecord("BADT", 1, "yesterday")}}});
    struct Case {
        const char* name;
        std::string phone, pad;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"by report time", "", "", {"NEWS", "MIDS", "OLDS", "PHON", "PADS", "BADT"}},
        {"pad, then phone", "PHON", "PADS", {"PADS", "PHON", "NEWS", "MIDS", "OLDS", "BADT"}},
        {"an unknown history id changes nothing", "GONE", "", {"NEWS", "MIDS", "OLDS", "PHON", "PADS", "BADT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.account().update([&](databaseParam& p) { p.historyPhoneId = key(c.phone), p.historyPadId = key(c.pad); });
        std::vector<std::string> expected;
        for (const auto& business : c.order) expected.push_back(key(business));
        EXPECT_EQ(keys(registry.getSortWaitForPreFarDevices()), expected);
    }
}

TEST_F(PreconnectTest, DeviceListRecordAtMostDailyWhileSendsSucceed) {
    test::ManualWallClock now;
    PreconnectRegistry fresh(loop, system, env.account(), env.config(), now);  // its reference day starts now
    const Json req{{"data", {cloudRecord("AAAA", 1, ""), cloudRecord("BBBB", 3, "", "", "", "PC-9"), cloudRecord("CCCC", 7)}}};
    EXPECT_FALSE(test::awaitHere(fresh.sendDeviceListBuryPoint(req, 120)));
    EXPECT_EQ(pcsuite.requestsTo("/buryPoint").size(), 0u);

    now.advance(25h);
    pcsuite.queueAnswer("/buryPoint", {200, R"({"code":"500"})"});
    EXPECT_FALSE(test::awaitHere(fresh.sendDeviceListBuryPoint(req, 120)));
    EXPECT_TRUE(test::awaitHere(fresh.sendDeviceListBuryPoint(req, 120)));  // a failed send is retried without the day check
    const auto posted = pcsuite.requestsTo("/buryPoint");
    ASSERT_EQ(posted.size(), 2u);
    // The record's frame is PcsuiteRequestTest's; here what the list makes of it.
    const Json record = Json::parse(posted[1].body)[0];
    EXPECT_EQ(record["num"], 3);
    EXPECT_EQ(record["params"], (Json{{"type", "phone#pc#"}, {"device_model", "M1#PC-9#M1#"}}));
    EXPECT_FALSE(test::awaitHere(fresh.sendDeviceListBuryPoint(req, 120)));  // sent today
}

// The scheduler: PC events on every entry, a user's pick nobody answers and a device dropped
// mid-handshake. The strategy's choice (phones given up after two tries, another account's
// left alone) and a pick that succeeds are PreconnectE2E's.
TEST_F(PreconnectTest, PcEventsAdjustEveryEntry) {
    PreConnectEventSubscriber subscriber(loop, registry);
    phonesim::Listener phone(phoneOptions());
    const auto link = held(phone);
    const auto failed = add("AAAA", "2026-12-06 10:00:00.000", 2);

    subscriber.eventNotify(ServiceEvent::Pcsuite);
    EXPECT_EQ(failed->getFarawayWlanConnectCount(), 1);
    subscriber.eventNotify(ServiceEvent::WifiOpen);
    EXPECT_EQ(failed->getFarawayWlanConnectCount(), 0);
    subscriber.eventNotify(ServiceEvent::NetworkChange);  // held links end
    EXPECT_TRUE(phone.pcClosed(5s));
    subscriber.eventNotify(ServiceEvent::AccountChange);  // still signed in
    EXPECT_EQ(registry.getDevicesSize(), 2);
    env.account().set(&databaseParam::openid, "");
    subscriber.eventNotify(ServiceEvent::AccountChange);  // signed out
    EXPECT_EQ(registry.getDevicesSize(), 0);
    EXPECT_FALSE(link->getIsConnected());

    // Another account signing in, with no sign-out in between and no new list yet, ends every
    // held link of the previous one.
    env.account().set(&databaseParam::openid, "openid-of-pc");
    subscriber.eventNotify(ServiceEvent::AccountChange);
    const auto next = held(phone);
    env.account().set(&databaseParam::openid, "openid-of-someone-else");
    subscriber.eventNotify(ServiceEvent::AccountChange);
    EXPECT_TRUE(phone.pcClosed(5s));
    EXPECT_EQ(registry.getDevicesSize(), 0);
    EXPECT_FALSE(next->getIsConnected());
}

// A user's pick nothing answers (no scheduler runs yet) gives up at its time-out; a device the
// registry drops during its handshake keeps no link.
TEST_F(PreconnectTest, UnansweredPickAndADeviceDroppedDuringItsHandshake) {
    const std::string id = deviceKeyOf("SIMP");
    // The registry drops the device after the phone got the request and before it answers.
    phonesim::Listener phone(phoneOptions(), [&](const phonesim::Listener::Event& event) {
        if (event.kind == phonesim::Listener::Event::Kind::Request) registry.deleteDevices(id);
    });
    env.config().phoneTcpPort = phone.port();
    registry.addFarawayDevices({{"data", {cloudRecord()}}});
    PreconnectRegistry::Entry entry;
    ASSERT_TRUE(registry.lookupDevices(id, entry));
    env.config().preconnectUserWait = 50ms;
    EXPECT_FALSE(
        boost::asio::co_spawn(loop.executor(), scheduler.preconnectDeviceByDeviceId(id), boost::asio::use_future).get());
    scheduler.run();
    ASSERT_TRUE(phone.request(5s));
    EXPECT_TRUE(phone.pcClosed(5s));  // the answered handshake's link is not held
    EXPECT_FALSE(entry->getIsConnected());
    EXPECT_EQ(entry->getFarawayDevice()->getCommunicationChannel(), nullptr);
}

}  // namespace
}  // namespace kesu
