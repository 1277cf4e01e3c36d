// What the phone connection and pre-connection tests share: the PC's identity as phones see
// it, the service's event loop and the pre-connection's parts. The phones themselves are
// tools/phonesim.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "connect/PhoneFrame.h"
#include "core/EventLoop.h"
#include "core/Json.h"
#include "phonesim/PhoneSimulator.h"
#include "platform/fake/FakePlatform.h"
#include "preconnect/DeviceWaitForPreConnect.h"
#include "preconnect/PreconnectRegistry.h"
#include "preconnect/PreconnectScheduler.h"
#include "support/StubPcSuite.h"
#include "support/TestSupport.h"

namespace kesu::test {

using namespace std::chrono_literals;

// The PC every connection test talks for: host "Office-Desk-PC" (sent as "Off****-PC"), a
// Wi-Fi adapter aa:bb:cc:dd:ee:ff and a signed-in account.
class PcIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake->setLocalizedHostName("Office-Desk-PC");
        fake->addAdapter("Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:ff", "192.168.1.2");
        dataInstance().update([](databaseParam& p) { p.openid = "openid-of-pc", p.Phone = "138****5678"; });
    }

    HermeticEnv env;
    ScopedFakePlatform fake;
    EventLoop loop;  // started by the tests that need it; outlives what runs on it
};

// The pre-connection tests: the PC above, a running event loop, a stub PC suite, cloud records
// that point at a simulated phone on loopback, and the handshake run on the loop.
class PreconnectTest : public PcIdentityTest {
protected:
    void SetUp() override {
        PcIdentityTest::SetUp();
        pcsuite.pointPcsuiteHere(env.config());
        env.config().preconnectHandshakeTimeout = 400ms;
        env.config().preconnectConnectTimeout = 400ms;
        env.config().httpWaitTimeout = 2s;
        env.config().httpRequestTimeout = 2s;
        fake->setPingResult(false);  // a ping's outcome does not race the connect
        env.config().preconnectPeriod = 20ms;
        env.config().telemetryUdpPort = freeUdpPort();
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
        auto entry = std::make_shared<DeviceWaitForPreConnect>(loop, record->getDeviceId(), record,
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

    StubPcSuite pcsuite;
    std::atomic<int> notices{0};  // ends of held links the entries of entryFor() reported
    // The service's registry and scheduler (the scheduler runs when a test says so).
    PreconnectRegistry registry{loop};
    PreconnectScheduler scheduler{loop, registry};
};

}  // namespace kesu::test
