// The screen lock and sleep as the login manager tells them, against the real service: a bus
// of the test's own (dbus-daemon), named by DBUS_SYSTEM_BUS_ADDRESS, with a stand-in login
// manager on it. Needs root and `ip netns` (the lab of the other end-to-end tests).
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "e2e/E2EFixture.h"
#include "support/LoginStandIn.h"
#include "support/PrivateBus.h"

using namespace std::chrono_literals;
using namespace kesu::test;
using nlohmann::json;

namespace {

const std::string kFollowing = "[EventDetected] following the screen lock and sleep from the login manager";
const std::string kNotFollowed = "[EventDetected] login manager not followed: ";
const std::string kHeld = "[PreConnectionThread::run] preConnect result is success, id ";
const std::string kPhone = "PHA1", kPhoneKey = "50484131";

class LoginE2E : public CloudLabTest {
protected:
    void SetUp() override {
        CloudLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    }
    std::unique_ptr<ServiceProcess> startOnBus() {
        return startService({{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
    }
    // Waits for the PC suite to be told the screen's state ("LogOn" status 0 locked, 1 not).
    bool toldPcSuite(int status, std::chrono::steady_clock::time_point since) {
        return pcsuite
            ->waitForRequest(
                [&](const RecordedRequest& r) {
                    return r.path == "/notifySystemEvent" && r.receivedAt >= since &&
                           json::parse(r.body, nullptr, false) == json{{"event", "LogOn"}, {"status", status}};
                },
                10s)
            .has_value();
    }
    // Locks and unlocks through `lock`; the PC suite hears both, and the unlock ("LogOnEvent")
    // has the account's device list fetched again.
    void lockAndUnlock(const std::function<void(bool)>& lock) {
        auto since = std::chrono::steady_clock::now();
        lock(true);
        EXPECT_TRUE(toldPcSuite(0, since));
        since = std::chrono::steady_clock::now();
        lock(false);
        EXPECT_TRUE(toldPcSuite(1, since));
        EXPECT_TRUE(center->waitForRequest(
            [&](const RecordedRequest& r) { return r.path == "/device/list" && r.receivedAt >= since; }, 10s));
    }

    PrivateBus bus;
};

// Lock and unlock by the session's signals, then by its LockedHint; the bus goes away (the
// service says so once and falls back) and comes back (the service follows it again).
TEST_F(LoginE2E, LockAndUnlockAreFollowedAcrossTheBusGoingAwayAndComingBack) {
    auto logind = std::make_unique<LoginStandIn>(bus.address());
    ASSERT_TRUE(logind->ok());
    auto service = startOnBus();
    writeAccount(kOpenId, "13912345678");
    ASSERT_TRUE(service->waitForOutput(kFollowing, 10s)) << service->output();
    lockAndUnlock([&](bool locked) { logind->lock(locked); });

    bus.stop();  // its clients see the login manager leave, or their own connection end
    ASSERT_TRUE(service->waitForOutput(kNotFollowed, 10s)) << service->output();
    logind.reset();
    ASSERT_TRUE(bus.start());
    logind = std::make_unique<LoginStandIn>(bus.address());
    ASSERT_TRUE(logind->ok());
    ASSERT_TRUE(service->waitForOutput([](const std::string& out) { return occurrences(out, kFollowing) == 2; },
                                       10s))
        << service->output();
    lockAndUnlock([&](bool locked) { logind->setLockedHint(locked); });
    EXPECT_EQ(occurrences(service->output(), kNotFollowed), 1) << service->output();
}

// Waking up from sleep: the held link is closed and made again, and the device list fetched.
TEST_F(LoginE2E, ResumeRemakesTheHeldLinkAndFetchesTheList) {
    listPhones({listed(phone, kPhone, "2026-12-06 10:00:00.000")});
    auto sim = phoneSim(phone, kPhone, "answer");
    LoginStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    auto service = startOnBus();
    writeAccount(kOpenId, "13912345678");
    ASSERT_TRUE(service->waitForOutput(kHeld + kPhoneKey, 20s)) << service->output();
    ASSERT_TRUE(service->waitForOutput(kFollowing, 10s)) << service->output();

    const auto since = std::chrono::steady_clock::now();
    logind.prepareForSleep(true);
    logind.prepareForSleep(false);
    EXPECT_TRUE(center->waitForRequest(
        [&](const RecordedRequest& r) { return r.path == "/device/list" && r.receivedAt >= since; }, 10s));
    EXPECT_TRUE(service->waitForOutput([](const std::string& out) { return occurrences(out, kHeld + kPhoneKey) == 2; },
                                       20s))
        << service->output();
    EXPECT_EQ(receivedBodies(*sim, 2).size(), 2u);  // the phone was asked again on a new link
}

// A login manager that answers garbage, or never answers: the service says once that it
// falls back, and keeps serving.
TEST_F(LoginE2E, ALoginManagerThatCannotBeFollowedIsFallenBackFrom) {
    for (const auto mode : {LoginStandIn::Mode::garbage, LoginStandIn::Mode::silent}) {
        SCOPED_TRACE(mode == LoginStandIn::Mode::garbage ? "garbage" : "silent");
        LoginStandIn logind(bus.address(), mode);
        ASSERT_TRUE(logind.ok());
        auto service = startOnBus();
        ASSERT_TRUE(service->waitForOutput(kNotFollowed, 10s)) << service->output();
        const json alive = control(pc.ns, "HeartBeat");
        EXPECT_TRUE(alive.is_object() && alive.value("data", "") == "Alive") << alive;
        EXPECT_EQ(occurrences(service->output(), kNotFollowed), 1) << service->output();
        EXPECT_EQ(occurrences(service->output(), kFollowing), 0);
        service->stop(SIGTERM, 10s);
    }
}

}  // namespace
