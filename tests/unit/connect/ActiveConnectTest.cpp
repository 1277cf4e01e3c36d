// The PC-initiated connection against simulated phones on loopback, for what the lab does not
// reach: answers that are no answer, unreachable devices, and a cancel that ends the wait.
// Every real answer, silence and the busy second attempt are ConnectE2E's.
#include <gtest/gtest.h>

#include <future>

#include "core/WallClock.h"
#include "discovery/DeviceTable.h"
#include "phonesim/PhoneSimulator.h"
#include "unit/TestServices.h"
#include "unit/UnitHelpers.h"
#include "unit/connect/ConnectFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Phone = phonesim::Listener;
using phonesim::Answer;

constexpr auto kLong = 120s;  // far beyond any exchange here: a wait that ends ended by its event

Json reply(int error, const std::string& message, const std::string& steps) {
    return {{"error", error}, {"error_message", message}, {"connection_steps", steps}};
}

class ActiveConnectTest : public test::PcIdentityTest {
protected:
    void SetUp() override {
        PcIdentityTest::SetUp();
        env.config().activeConnectTimeout = kLong;
    }
    // connectSSDP for "d1", known to the table at `ip` with its phone on `port`.
    Json connect(int port, std::vector<std::string> ip = {"127.0.0.1"}) {
        env.config().phoneTcpPort = port;
        auto device = std::make_shared<SsdpDevice>();
        device->deviceId = "d1";
        device->ip = std::move(ip);
        device->deviceType = "phone";
        device->lastUpdate = WallClock::currentTimeStamp();
        services.devices.store(device);
        return services.control("connectSSDP", {"d1"});
    }
    static Phone::Options answering(Answer answer, std::string body = "") {
        Phone::Options options;
        options.answer = answer;
        options.answerBody = std::move(body);
        return options;
    }

    test::TestServices services;
};

TEST_F(ActiveConnectTest, AnswersThatAreNoAnswerAndUnreachableDevices) {
    const std::string timedOut = "[SSDP search] connect timeout or phone wake up pcsuite failed.";
    const Json noAnswer = reply(-10007, timedOut, "_WI:0_WF:0_TF:0_WO:-1");
    struct Case {
        const char* name;
        Answer answer;
        std::string body;
    };
    for (const Case& c : {Case{"other tag", Answer::Accept, R"({"bytes":[23]})"},
                          Case{"not UTF-8", Answer::Accept, "{\"bytes\":[1],\"x\":\"\xff\"}"},
                          Case{"hang-up", Answer::HangUp, ""}}) {
        SCOPED_TRACE(c.name);
        Phone phone(answering(c.answer, c.body));
        EXPECT_EQ(connect(phone.port()), noAnswer);
        if (c.answer == Answer::Accept) {
            EXPECT_TRUE(phone.pcClosed(kLong));  // closed after the answer
        }
    }
    EXPECT_EQ(connect(test::freeTcpPort()), reply(-10007, timedOut, "_WI:0_WF:0_TF:-1"));  // nobody listens
    EXPECT_EQ(connect(test::freeTcpPort(), {}),
              reply(-10002, "[ActiveConnect] address_ d1 ssdp device has no address", "_WI:0_WF:-1"));
}

// A cancel ends the wait at once and frees the slot; a cancel with no attempt running does not
// touch the next attempt.
TEST_F(ActiveConnectTest, CancelEndsTheWaitAtOnce) {
    Phone silent(answering(Answer::Silent));
    auto attempt = std::async(std::launch::async, [&] { return connect(silent.port()); });
    ASSERT_TRUE(silent.request(kLong));  // the attempt now waits for the answer
    EXPECT_EQ(services.control("cancelSSDPConnect"), (Json{{"error", 0}, {"error_message", ""}}));
    ASSERT_EQ(attempt.wait_for(kLong / 2), std::future_status::ready);
    EXPECT_EQ(attempt.get(), (Json{{"error", -10005},
                                   {"error_message", ""},
                                   {"errir_message", "CANCEL"},
                                   {"connection_steps", "_WI:0_WF:0_TF:0_WO:-90"}}));
    EXPECT_TRUE(silent.pcClosed(kLong));
    EXPECT_FALSE(services.arbiter.busy(ConnectionArbiter::Kind::PcInitiated));

    services.control("cancelSSDPConnect");
    Phone next(answering(Answer::Accept));
    EXPECT_EQ(connect(next.port())["error"], 0);
}

}  // namespace
}  // namespace kesu
