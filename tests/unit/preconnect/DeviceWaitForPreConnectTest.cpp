// The pre-connect handshake, the held link and the connection over it, against the simulated
// phone on loopback.
#include <dirent.h>

#include "connect/ConnectionArbiter.h"
#include "connect/Step.h"
#include "preconnect/ConnectFlow.h"
#include "unit/connect/ConnectFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using test::PreconnectTest;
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

std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++n;
        ::closedir(dir);
    }
    return n;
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
    Bytes frame;
    ASSERT_TRUE(entry->getQueueMessage(frame));
    EXPECT_EQ(phoneFrameBody(frame), R"({"bytes":[30],"n":1})");
    ASSERT_TRUE(entry->getQueueMessage(frame));
    EXPECT_EQ(phoneFrameBody(frame), R"({"bytes":[31],"n":2})");
    EXPECT_FALSE(entry->getQueueMessage(frame));

    ASSERT_TRUE(phone.sendToAll(R"({"bytes":[30],"pad":")" + std::string(1000, 'x') + "\"}", 3000));
    ASSERT_TRUE(phone.sendToAll(R"({"bytes":[24]})"));
    const std::string ack = nextOfTag(phone, 25);
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(Json::parse(ack)["extra_info"], "");
    const std::string result = nextOfTag(phone, 27);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(Json::parse(result)["extra_info"], "{}");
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
    const std::size_t descriptors = openDescriptors();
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

// The connection over a held pre-connection.
class ConnectFlowTest : public PreconnectTest {
protected:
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
        ConnectFlow flow(lease, registry);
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

}  // namespace
}  // namespace kesu
