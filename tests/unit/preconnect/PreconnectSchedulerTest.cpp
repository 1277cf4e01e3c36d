// The strategy's choice, the scheduler on the loop, and a user's request to pre-connect one
// device, for what the lab does not reach: a pick nobody answers, PC events on every entry and
// a device dropped mid-handshake. A pick that succeeds and phones given up after two tries are
// PreconnectE2E's.
#include "PreconnectFixture.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "preconnect/PreConnectEventSubscriber.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

class SchedulerTest : public test::PreconnectTest {
protected:
    // An entry in the registry whose device reported at `reportTime`.
    std::shared_ptr<DeviceWaitForPreConnect> add(const std::string& business, const std::string& reportTime,
                                                 int failures = 0) {
        auto record = std::make_shared<FarawayDevice>();
        Json cloud = cloudRecord({"127.0.0.1"}, business);
        cloud["reportTime"] = reportTime;
        record->setAllInfo(cloud);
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

    // A user's pick of `id`, waited for on the loop: true when it was pre-connected.
    bool pick(const std::string& id) {
        return boost::asio::co_spawn(loop.executor(), scheduler.preconnectDeviceByDeviceId(id), boost::asio::use_future)
            .get();
    }
};

TEST_F(SchedulerTest, StrategyChoosesPicksThenNeverFailedThenOnceFailed) {
    StrategyDevicePreconnect strategy(registry);
    const auto older = add("AAAA", "2026-12-01 10:00:00.000");
    const auto newerFailed = add("BBBB", "2026-12-06 10:00:00.000", 1);
    const auto otherAccount = add("CCCC", "2026-12-07 10:00:00.000");
    otherAccount->setIsOpenIdSame(false);
    const auto exhausted = add("DDDD", "2026-12-08 10:00:00.000", CONN_MAX);

    EXPECT_EQ(strategy.pickupWaitforPreconnectDevice(), older);
    EXPECT_EQ(older->getConnectType(), FarawayDevice::kWlan);
    older->setIsConnected(true);
    EXPECT_EQ(strategy.pickupWaitforPreconnectDevice(), newerFailed);
    newerFailed->setIsConnected(true);
    EXPECT_EQ(strategy.pickupWaitforPreconnectDevice(), nullptr);  // another account, or failed out

    // A user's pick overrides the account check, not the failure limit.
    strategy.addUserPickPreconnectDeviceId(otherAccount->getDeviceId());
    EXPECT_EQ(strategy.pickupWaitforPreconnectDevice(), otherAccount);
    otherAccount->setFarawayWlanConnectCount(CONN_MAX);
    EXPECT_EQ(strategy.pickupWaitforPreconnectDevice(), nullptr);
    EXPECT_EQ(exhausted->getConnectType(), "");
}

// A pick nothing answers gives up at its time-out; a pick whose loop ends while it waits is
// destroyed there. Neither leaves a listener behind that a later outcome would reach.
TEST_F(SchedulerTest, UnansweredPickLeavesNoWaiter) {
    env.config().preconnectUserWait = 50ms;
    registry.addFarawayDevices({{"data", {cloudRecord({"127.0.0.1"})}}});
    const std::string id = deviceKeyOf("SIMP");
    EXPECT_FALSE(pick(id));  // no scheduler runs

    env.config().preconnectUserWait = 60s;
    {
        boost::asio::io_context ending;
        boost::asio::co_spawn(ending, scheduler.preconnectDeviceByDeviceId(id), boost::asio::detached);
        ending.poll();  // up to the wait
    }
    registry.entryChanged(id, RegistryChange::Cause::Held);
    loop.call([] {});  // delivered to nobody
}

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
    link->setFirstConnect(false);
    subscriber.eventNotify(ServiceEvent::AccountChange);  // still signed in
    EXPECT_TRUE(link->getFirstConnect());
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

TEST_F(SchedulerTest, DeviceDroppedDuringItsHandshakeKeepsNoLink) {
    const std::string id = deviceKeyOf("SIMP");
    // The registry drops the device after the phone got the request and before it answers.
    phonesim::Listener phone(phoneOptions(), [&](const phonesim::Listener::Event& event) {
        if (event.kind == phonesim::Listener::Event::Kind::Request) registry.deleteDevices(id);
    });
    env.config().phoneTcpPort = phone.port();
    registry.addFarawayDevices({{"data", {cloudRecord({"127.0.0.1"})}}});
    PreconnectRegistry::Entry entry;
    ASSERT_TRUE(registry.lookupDevices(id, entry));
    scheduler.run();
    ASSERT_TRUE(phone.request(5s));
    EXPECT_TRUE(phone.pcClosed(5s));  // the answered handshake's link is not held
    EXPECT_FALSE(entry->getIsConnected());
    EXPECT_EQ(entry->getFarawayDevice()->getCommunicationChannel(), nullptr);
}

}  // namespace
}  // namespace kesu
