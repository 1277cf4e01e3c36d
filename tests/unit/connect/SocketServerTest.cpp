// The server for phone-initiated connections with real loopback links, for what the lab does
// not reach: a window wait that holds no worker, a busy PC suite, bad frames and the bound on
// links. The agreed, refused and sharing hand-overs and the busy answers to other phones are
// ConnectE2E's.
#include "connect/SocketServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "connect/AllowWindow.h"
#include "phonesim/PhoneSimulator.h"
#include "support/StubPcSuite.h"
#include "unit/TestServices.h"
#include "unit/UnitHelpers.h"
#include "unit/connect/ConnectFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Phone = phonesim::Link;

constexpr auto kLong = 120s;
constexpr auto kWait = 60s;  // how long a test phone waits for an answer

class PhoneServer : public test::PcIdentityTest {
protected:
    void SetUp() override {
        PcIdentityTest::SetUp();
        loop.start();
        Config& config = env.config();
        config.phoneServerHost = "127.0.0.1";
        config.phoneServerPort = 0;
        config.allowWindowTimeout = kLong;
        config.phoneLinkReadTimeout = kLong;
        config.httpWaitTimeout = 10s;
        pcsuite.pointPcsuiteHere(config);
        window = std::make_unique<test::LaunchRecorder>(rootedPath(config.connectStatusExecutable));
    }
    // Once the test has set its configuration (the server's threads read it).
    void startServer() {
        if (server.port() > 0) return;
        ASSERT_TRUE(ServerWorkAct(server).ServerAccept());
        ASSERT_GT(server.port(), 0);
    }
    void TearDown() override {
        server.stop();
        PcIdentityTest::TearDown();
    }

    static Json request(const std::string& service, int deviceType) {
        return {{"bytes", {0}},           {"target_id", "ABCDEFGH"},      {"account", "13812345678"},
                {"deviceName", "My Phone"}, {"open_Id", "openid-of-pc"}, {"service_id", service},
                {"extra_info", Json{{"deviceType", deviceType}}.dump()}};
    }
    // A test phone with its link to the server.
    std::unique_ptr<Phone> dial() {
        startServer();
        std::string error;
        auto phone = Phone::dial("127.0.0.1", server.port(), error);
        EXPECT_TRUE(phone) << error;
        return phone;
    }
    std::unique_ptr<Phone> send(const Bytes& frame) {
        auto phone = dial();
        EXPECT_TRUE(phone && phone->send(frame));
        return phone;
    }
    std::unique_ptr<Phone> send(const Json& body) { return send(buildPhoneFrame(body.dump())); }
    // The tag of the server's answer on the link; null when none came.
    static Json answer(Phone& phone) {
        std::string body;
        if (phone.read(body, kWait) != Phone::Got::Frame) return Json();
        return Json::parse(body)["bytes"];
    }
    // True when the server closed the link (with nothing more to read).
    static bool closedByServer(Phone& phone) { return phone.closedByPeer(kWait); }

    test::StubPcSuite pcsuite;
    std::unique_ptr<test::LaunchRecorder> window;
    Json control(const std::string& event, Json args = Json::array()) { return services.control(event, std::move(args)); }
    bool slotHeld() const { return services.arbiter.busy(ConnectionArbiter::Kind::PhoneInitiated); }

    test::TestServices services;
    SocketServer server{loop, services.arbiter, services.allowWindow};
};

// The wait for the user's answer holds no worker: both pool workers meet while a window is
// open. Unanswered, the window ends at its time-out as a refusal, and an answer that comes
// too late does not agree to the next window.
TEST_F(PhoneServer, AllowWindowWaitHoldsNoWorkerAndEndsAtItsTimeOut) {
    auto first = send(request("com.kesu.pcsuite.SERVICE", 0));
    ASSERT_TRUE(window->next(kLong));
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    auto meet = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lock, 10s, [&] { return arrived == 2; });
    };
    std::promise<bool> a, b;
    loop.offload([&] { a.set_value(meet()); });
    loop.offload([&] { b.set_value(meet()); });
    EXPECT_TRUE(a.get_future().get());
    EXPECT_TRUE(b.get_future().get());
    EXPECT_EQ(control("QtAgree", {"false"})["error"], 0);
    EXPECT_EQ(answer(*first), Json::array({3}));
    ASSERT_TRUE(server.waitForNoLinks(kLong));

    env.config().allowWindowTimeout = 200ms;
    for (int round = 0; round < 2; ++round) {
        auto phone = send(request("com.kesu.pcsuite.SERVICE", 0));
        ASSERT_TRUE(window->next(kLong));
        EXPECT_EQ(answer(*phone), Json::array({4}));
        ASSERT_TRUE(server.waitForNoLinks(kLong));
        EXPECT_EQ(control("QtAgree", {"false"})["error"], 0);  // too late
    }
    EXPECT_NE(test::todaysLog().find("[startAllowedWindow]allow window event timedOut"), std::string::npos);
    EXPECT_EQ(pcsuite.requestsTo("/").size(), 1u);  // only the agreed phone was handed over
}

// A busy PC suite turns phones away by the type of the device it has, with no window.
TEST_F(PhoneServer, BusyPcSuiteAnswersByDeviceType) {
    pcsuite.setAnswer("/isConnectBusy",
                      {200, R"({"code":"000000","data":{"isConnectBusy":true,"deviceType":"phone","connectStatus":"connected"}})"});
    for (const auto& [deviceType, tag] : {std::pair{0, 11}, std::pair{1, 12}}) {
        auto phone = send(request("com.kesu.pcsuite.SERVICE", deviceType));
        EXPECT_EQ(answer(*phone), Json::array({tag}));
    }
    ASSERT_TRUE(server.waitForNoLinks(kLong));
    EXPECT_FALSE(slotHeld());
    EXPECT_EQ(test::todaysLog().find("[startAllowedWindow]"), std::string::npos);
}

TEST_F(PhoneServer, BadInputIsDroppedAndEveryLinkIsClosed) {
    env.config().phoneLinkReadTimeout = 300ms;
    env.config().phoneFrameMaxBody = 1024;
    const std::vector<Bytes> frames = {
        buildPhoneFrame(std::string(2000, ' ')),                   // a body above the limit
        buildPhoneFrame(R"({"bytes":[1]})"),                       // not a request
        buildPhoneFrame(request("com.example.OTHER", 0).dump()),  // nobody's service
        Bytes{'P', 'A', 'Y', '_', 'L', 'O', 'A', 'D', '_', '1', 0, 0, 0},  // a cut header, then silence
        Bytes(2000, 'x'),                                          // not a frame at all
    };
    for (const Bytes& frame : frames) {
        auto phone = send(frame);
        EXPECT_TRUE(closedByServer(*phone)) << frame.size();
    }
    auto silent = dial();
    EXPECT_TRUE(closedByServer(*silent));  // after the read time-out
    ASSERT_TRUE(server.waitForNoLinks(kLong));
    EXPECT_FALSE(slotHeld());
    EXPECT_TRUE(pcsuite.requests().empty());
}

TEST_F(PhoneServer, LinksAreBoundedAndStopEndsThem) {
    env.config().phoneServerMaxLinks = 2;
    auto waiting = send(request("com.kesu.pcsuite.SERVICE", 0));
    ASSERT_TRUE(window->next(kLong));  // held in the allow window
    auto silent = dial();
    // Two links are open: a third is closed at once, long before any time-out.
    auto extra = dial();
    EXPECT_TRUE(closedByServer(*extra));
    EXPECT_EQ(server.linkCount(), 2u);

    // Stopping ends the window wait and the silent read at once.
    auto stopped = std::async(std::launch::async, [this] { server.stop(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(closedByServer(*waiting));
    EXPECT_TRUE(closedByServer(*silent));
    EXPECT_EQ(server.linkCount(), 0u);
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(slotHeld());

    // The server opens again; a second server on its port reports the port in use.
    ASSERT_TRUE(server.openListener());
    env.config().phoneServerPort = server.port();
    SocketServer second{loop, services.arbiter, services.allowWindow};
    EXPECT_FALSE(second.openListener());
    EXPECT_EQ(second.port(), 0);
}

}  // namespace
}  // namespace kesu
