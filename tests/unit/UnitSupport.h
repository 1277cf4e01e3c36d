// What the unit tests share: the PC the tests talk for over the fake platform, the services
// the composition root builds once (built here for one test) with one control request through
// the command table over them, and a bus subscriber that records the events published.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "account/AccountService.h"
#include "cloud/ConnectCenterRequest.h"
#include "cloud/KPushReceiveEventHandler.h"
#include "connect/AllowWindow.h"
#include "connect/ConnectionArbiter.h"
#include "control/CommandContext.h"
#include "control/CommandTable.h"
#include "control/RequestHandle.h"
#include "discovery/DeviceTable.h"
#include "events/EventPublisher.h"
#include "platform/SystemInfo.h"
#include "platform/fake/FakePlatform.h"
#include "preconnect/PreconnectRegistry.h"
#include "preconnect/PreconnectScheduler.h"
#include "reports/DeviceListReporter.h"
#include "support/Await.h"
#include "support/StubPcSuite.h"
#include "support/TestSupport.h"

namespace kesu::test {

using namespace std::chrono_literals;

// The PC every connection and discovery test talks for: host "Office-Desk-PC" (sent as
// "Off****-PC"), a Wi-Fi adapter aa:bb:cc:dd:ee:ff and a signed-in account, in a hermetic
// environment over the fake platform.
class PcIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake.setLocalizedHostName("Office-Desk-PC");
        fake.addAdapter("Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:ff", "192.168.1.2");
        env.account().update([](databaseParam& p) { p.openid = "openid-of-pc", p.Phone = "138****5678"; });
    }

    HermeticEnv env;
    FakePlatform fake;
    SystemInfo system{fake, env.config()};
    EventLoop loop;  // started by the tests that need it; outlives what runs on it
};

// The services the control commands reach, over the PC `system` tells of and the account
// `record` holds, with the test's configuration `config`.
struct TestServices {
    TestServices(SystemInfo& pc, SharedDatabaseParam& record, const Config& config)
        : system(pc), record(record), config(config) {}

    SystemInfo& system;
    SharedDatabaseParam& record;
    const Config& config;
    EventLoop loop;  // not started: the commands that block run on the test's thread
    EventPublisher bus;
    AccountService account{record, bus, config};
    ConnectCenterRequest connectCenter{record, config};
    ConnectionArbiter arbiter;
    AllowWindowAnswers allowWindow{config};
    DeviceTable devices{loop, config};
    LanListReporter lanReport{devices, system, config};
    PreconnectRegistry registry{loop, system, record, config};
    PreconnectListReporter preconnectReport{registry, config};
    PreconnectScheduler scheduler{loop, registry};
    KPushReceiveEventHandler push{bus, scheduler, connectCenter};
    CommandContext context{loop,      bus,      account,   arbiter,          allowWindow, push,  connectCenter, devices,
                           lanReport, registry, scheduler, preconnectReport, system,      config};
    CommandTable commands{context};

    // One control request, awaited on the test's thread; its JSON answer (null when the answer
    // is empty).
    Json control(const std::string& event, Json args = Json::array()) const {
        auto request = RequestHandle::decode(Json{{"event", event}, {"args", std::move(args)}}.dump());
        const std::string text = request ? awaitHere(commands.respond(std::move(*request))) : std::string();
        return text.empty() ? Json() : Json::parse(text);
    }
};

// Records the name of every published event on the publisher's thread, in order.
class EventRecorder : public IEventSubscriber {
public:
    using Events = std::vector<std::string>;

    EventRecorder() : IEventSubscriber(EventSet{}) {}

    void notify(ServiceEvent event) override {
        std::lock_guard<std::mutex> l(m_);
        events_.push_back(eventName(event));
        cv_.notify_all();
    }
    void eventNotify(ServiceEvent) override {}

    // The events since the last take().
    Events take() {
        std::lock_guard<std::mutex> l(m_);
        return std::exchange(events_, {});
    }
    int count(const std::string& name) {
        std::lock_guard<std::mutex> l(m_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), name));
    }
    // Waits until `name` was recorded `n` times since the last take(); false at the time-out.
    bool waitFor(const std::string& name, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, timeout, [&] { return std::count(events_.begin(), events_.end(), name) >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    Events events_;
};

}  // namespace kesu::test
