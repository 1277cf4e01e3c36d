// The connection over a held pre-connection, against a simulated phone on loopback: the
// request on the held link, the phone's answers, and the fallback to a fresh link.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "PreconnectFixture.h"
#include "connect/PcsuiteInterface.h"
#include "connect/ConnectionArbiter.h"
#include "preconnect/ConnectFlow.h"

namespace kesu::test {
namespace {

class ConnectFlowTest : public PreconnectTest {
protected:
    void SetUp() override {
        PreconnectTest::SetUp();
        env.config().connectFlowAnswerTimeout = 500ms;
        env.config().connectFlowFallbackTimeout = 2s;
    }

    // A phone that answers a connection request on its held link as `held` says and is silent
    // on a fresh link; its entry is held and in the registry.
    std::shared_ptr<DeviceWaitForPreConnect> holdPhone(std::unique_ptr<phonesim::Listener>& phone,
                                                       phonesim::Answer held) {
        auto options = phoneOptions();
        options.heldAnswer = held;
        phone = std::make_unique<phonesim::Listener>(options);
        EXPECT_TRUE(phone->ok());
        auto entry = entryFor(phone->port());
        EXPECT_EQ(handshake(entry), true);
        registry.addDevices(entry->getDeviceId(), entry);
        return entry;
    }

    Json connect(const std::string& id) {
        auto lease = arbiter.tryAcquire(ConnectionArbiter::Kind::HeldLink);
        EXPECT_TRUE(lease);
        std::string deviceType;
        ConnectFlow flow(lease, &registry);
        // On the registry's loop, which owns the held link, as the dispatcher runs it.
        return Json::parse(
            boost::asio::co_spawn(loop.executor(), flow.start(id, deviceType, "1"), boost::asio::use_future).get());
    }

    ConnectionArbiter arbiter;

    static Json reply(int error, const std::string& message, const std::string& data, const std::string& steps) {
        return {{"error", error}, {"error_message", message}, {"data", data}, {"connection_steps", steps}};
    }
};

// The reply of every answer on the held link and the fallback that succeeds are
// ConnectFlowE2E's; here the waits that must end early and the fallback that fails.
// A held link that breaks ends the wait for its answer at once, not at the time-out; the fresh
// link then finds the phone silent, or nobody listening.
TEST_F(ConnectFlowTest, ABrokenLinkEndsTheAnswerWaitAndAFailedFreshLinkIsAFailure) {
    env.config().connectFlowAnswerTimeout = 60s;
    env.config().connectFlowFallbackTimeout = 500ms;
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "nobody listening" : "silent");
        std::unique_ptr<phonesim::Listener> phone;
        const auto entry = holdPhone(phone, phonesim::Answer::HangUp);
        if (refused) env.config().phoneTcpPort = freeTcpPort();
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
TEST_F(ConnectFlowTest, CancelEndsTheAnswerWaitAtOnce) {
    env.config().connectFlowAnswerTimeout = 120s;
    std::unique_ptr<phonesim::Listener> phone;
    const auto entry = holdPhone(phone, phonesim::Answer::Silent);
    auto result = std::async(std::launch::async, [&] { return connect(entry->getDeviceId()); });
    ASSERT_FALSE(nextOfTag(*phone, 0).empty());  // the request is out: the flow waits for the answer
    EXPECT_FALSE(arbiter.cancel(ConnectionArbiter::Kind::PcInitiated));
    EXPECT_TRUE(arbiter.cancel(ConnectionArbiter::Kind::HeldLink));
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    // Seen just before the wait or in it.
    const Json cancelled = result.get();
    const std::string steps = cancelled["connection_steps"];
    EXPECT_TRUE(steps == "_WFD:0_WSR:0" || steps == "_WFD:0_WSR:0_WRR:-90") << cancelled;
    EXPECT_EQ(cancelled, reply(-10005, "CANCEL", "", steps));
    EXPECT_TRUE(entry->getIsConnected());
    EXPECT_EQ(phone->links(), 1u);
}

TEST(ConnectFlowParser, ClassifiesByTagBusyFirstAndNeverReadsPastTheFrame) {
    const std::vector<std::pair<Bytes, int>> cases = {
        {buildPhoneFrame(R"({"bytes":[2]})"), 2},
        {buildPhoneFrame(R"({"a":"\"bytes\":[1]","bytes":[11]})"), 11},
        {buildPhoneFrame(R"({"bytes": [1]})"), -1},
        {Bytes(5, '\0'), -1},
        {buildPhoneFrame("\xff\xfe"), -1}};
    for (const auto& [frame, tag] : cases) EXPECT_EQ(ConnectFlow::wlanDataParser(frame), tag);
}

}  // namespace
}  // namespace kesu::test
