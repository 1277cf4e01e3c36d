// The registry and the scheduler on the loop. The registry: merging cloud device lists into
// entries, the candidate order, and the daily device-list record (its failure record is checked
// in HttpEventSubscriberTest); what a write emits is what the scheduler's pick and the moved
// phone's link below wait for.
#include <atomic>

#include "core/WallClock.h"
#include "preconnect/PreConnectEventSubscriber.h"
#include "support/Await.h"
#include "unit/UnitHelpers.h"
#include "unit/connect/ConnectFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public test::PreconnectTest {
protected:
    std::vector<std::string> keys(const std::vector<PreconnectRegistry::Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e->getDeviceId());
        return out;
    }
    std::vector<std::string> merged(const Json& list) {
        registry.addFarawayDevices({{"data", list}});
        std::vector<std::string> out = keys(registry.getAllDevices());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string key(const std::string& business) { return deviceKeyOf(business); }
};

TEST_F(RegistryTest, MergeKeepsOneEntryPerPhysicalDeviceAndNoPc) {
    struct Case {
        const char* name;
        Json list;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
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
        {"an empty list removes every entry", Json::array(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry.removeAll();
        auto expected = c.kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(merged(c.list), expected);
    }
}

// A connected device whose first address moved is told to disconnect; the entry stays, in the
// same record, with the new data. An account mismatch lasts until a newer report.
TEST_F(RegistryTest, ConnectedDeviceThatMovedIsToldToDisconnect) {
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

TEST_F(RegistryTest, CandidatesStartWithTheLastPadAndPhoneThenNewestFirst) {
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
        dataInstance().update([&](databaseParam& p) {
            p.historyPhoneId = key(c.phone);
            p.historyPadId = key(c.pad);
        });
        std::vector<std::string> expected;
        for (const auto& business : c.order) expected.push_back(key(business));
        EXPECT_EQ(keys(registry.getSortWaitForPreFarDevices()), expected);
    }
}

TEST_F(RegistryTest, DeviceListRecordAtMostDailyWhileSendsSucceed) {
    auto now = WallClock::Clock::now();
    const test::ScopedClock clock([&] { return now; });
    PreconnectRegistry fresh(loop);  // its reference day starts now
    const Json req{{"data", {cloudRecord("AAAA", 1, ""), cloudRecord("BBBB", 3, "", "", "", "PC-9"), cloudRecord("CCCC", 7)}}};
    EXPECT_FALSE(test::awaitHere(fresh.sendDeviceListBuryPoint(req, 120)));
    EXPECT_EQ(pcsuite.requestsTo("/buryPoint").size(), 0u);

    now += 25h;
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
class SchedulerTest : public test::PreconnectTest {
protected:
    // An entry in the registry whose device reported at `reportTime`.
    std::shared_ptr<DeviceWaitForPreConnect> add(const std::string& business, const std::string& reportTime,
                                                 int failures = 0) {
        auto record = std::make_shared<FarawayDevice>();
        record->setAllInfo(cloudRecord(business, 1, reportTime));
        auto entry = std::make_shared<DeviceWaitForPreConnect>(loop, record->getDeviceId(), record);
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
};

TEST_F(SchedulerTest, PcEventsAdjustEveryEntry) {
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
    dataInstance().set(&databaseParam::openid, "");
    subscriber.eventNotify(ServiceEvent::AccountChange);  // signed out
    EXPECT_EQ(registry.getDevicesSize(), 0);
    EXPECT_FALSE(link->getIsConnected());

    // Another account signing in, with no sign-out in between and no new list yet, ends every
    // held link of the previous one.
    dataInstance().set(&databaseParam::openid, "openid-of-pc");
    subscriber.eventNotify(ServiceEvent::AccountChange);
    const auto next = held(phone);
    dataInstance().set(&databaseParam::openid, "openid-of-someone-else");
    subscriber.eventNotify(ServiceEvent::AccountChange);
    EXPECT_TRUE(phone.pcClosed(5s));
    EXPECT_EQ(registry.getDevicesSize(), 0);
    EXPECT_FALSE(next->getIsConnected());
}

// A user's pick nothing answers (no scheduler runs yet) gives up at its time-out; a device the
// registry drops during its handshake keeps no link.
TEST_F(SchedulerTest, UnansweredPickAndADeviceDroppedDuringItsHandshake) {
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
