// The event bus (order, nothing lost while a subscriber is busy) and the system subscriber
// against a stub PC suite. The screen-lock watcher and the lock state posted are LoginE2E's.
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/EventLoop.h"
#include "core/Json.h"
#include "events/EventPublisher.h"
#include "reports/SystemEventSubscriber.h"
#include "support/StubPcSuite.h"
#include "support/TestSupport.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Records the events it handles on the pool; a handler can be held open to keep it busy.
class HeldSubscriber : public IEventSubscriber {
public:
    HeldSubscriber(EventLoop& loop, EventSet events) : IEventSubscriber(loop, events) {}
    void eventNotify(ServiceEvent event) override {
        std::unique_lock<std::mutex> l(m_);
        seen_.push_back(eventName(event));
        cv_.notify_all();
        cv_.wait(l, [this] { return !hold_; });
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> l(m_);
        hold_ = on;
        cv_.notify_all();
    }
    // The events handled so far, once there are at least `n` (or at the time-out).
    Names seen(std::size_t n = 0) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, 10s, [&] { return seen_.size() >= n; });
        return seen_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false;
    Names seen_;
};

class EventBus : public ::testing::Test {
protected:
    void SetUp() override { loop.start(); }
    void publish(ServiceEvent event) { bus.notifySubscribers(event); }
    test::HermeticEnv env;
    EventLoop loop;
    EventPublisher bus;
};

// Nothing is lost while a handler is busy: later events wait, a kind pending again moves
// behind the others (so the last state published is handled last), and the other
// subscribers are not held up.
TEST_F(EventBus, EventsArrivingWhileBusyAreKeptCoalescedAndDeliveredAfter) {
    auto slow = std::make_shared<HeldSubscriber>(loop, EventSet{ServiceEvent::NetworkChange, ServiceEvent::LogOn,
                                                                ServiceEvent::LogOut, ServiceEvent::AccountChange});
    auto other = std::make_shared<HeldSubscriber>(loop, EventSet{ServiceEvent::WifiOpen});
    bus.addObserver(slow);
    bus.addObserver(other);

    slow->hold(true);
    publish(ServiceEvent::LogOn);
    ASSERT_EQ(slow->seen(1).size(), 1u);
    for (ServiceEvent e : {ServiceEvent::AccountChange, ServiceEvent::LogOut, ServiceEvent::NetworkChange,
                           ServiceEvent::NetworkChange, ServiceEvent::NetworkChange, ServiceEvent::LogOn,
                           ServiceEvent::LogOut, ServiceEvent::WifiOpen})
        publish(e);
    ASSERT_EQ(other->seen(1).size(), 1u);
    EXPECT_EQ(slow->seen(), Names{"LogOnEvent"});
    slow->hold(false);
    ASSERT_TRUE(slow->waitIdle(10s));
    EXPECT_EQ(slow->seen(),
              (Names{"LogOnEvent", "AccountChangeEvent", "NetworkChangeEvent", "LogOnEvent", "LogOutEvent"}));

    // A stop drops what is pending and waits for the running handler, at most its time-out.
    slow->hold(true);
    publish(ServiceEvent::LogOn);
    ASSERT_EQ(slow->seen(6).size(), 6u);
    publish(ServiceEvent::AccountChange);
    EXPECT_FALSE(slow->stop(50ms));
    slow->hold(false);
    EXPECT_TRUE(slow->stop(10s));
    publish(ServiceEvent::LogOn);
    EXPECT_TRUE(slow->waitIdle(10s));
    EXPECT_EQ(slow->seen().size(), 6u);
    EXPECT_EQ(other->seen(), Names{"WifiOpenEvent"});
}

// The system subscriber: the lock state going to the PC suite is LoginE2E's; here a wired link
// lost during a connection, which alone gets a bury point.
TEST_F(EventBus, WiredLinkLostGetsABuryPointOnlyDuringAConnection) {
    test::StubPcSuite pcsuite;
    pcsuite.pointPcsuiteHere(env.config());
    env.config().httpWaitTimeout = 5s;
    const auto handle = [&](ServiceEvent event) {
        auto subscriber = std::make_shared<SystemEventSubscriber>(loop);
        subscriber->notify(event);
        ASSERT_TRUE(subscriber->waitIdle(10s));
    };
    handle(ServiceEvent::WiredNetDisconnect);  // the PC suite's plain success: no device connected
    EXPECT_TRUE(pcsuite.requestsTo("/buryPoint").empty());
    EXPECT_EQ(pcsuite.requestsTo("/isConnectBusy").size(), 2u);  // both device kinds were asked about

    pcsuite.setAnswer("/isConnectBusy", {200, R"({"code":"000000","data":{"isConnectBusy":true,)"
                                              R"("deviceType":"phone","connectStatus":"connected"}})"});
    handle(ServiceEvent::WiredNetDisconnect);
    const auto bury = pcsuite.requestsTo("/buryPoint");
    ASSERT_EQ(bury.size(), 1u);
    EXPECT_EQ(Json::parse(bury[0].body),
              Json::parse(R"([{"type":1,"eventId":"W688|10308","params":{"net_type":4,"state":2}}])"));
}

}  // namespace
}  // namespace kesu
