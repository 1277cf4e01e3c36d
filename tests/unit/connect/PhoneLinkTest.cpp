// The phone link on the event loop against plain loopback peers, for the ways a wait must end
// early that the lab does not reach: a shut from another thread during a connect, and a write
// cut short by its deadline. Frames both ways are every e2e test's.
#include "connect/PhoneLink.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "unit/connect/ConnectFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Read = PhoneLink::Read;

constexpr auto kLong = 60s;

class PhoneLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop.start();
        link = std::make_unique<PhoneLink>(loop.executor());
    }

    // A step of the link on the loop: started, or run to its result.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> step) {
        return boost::asio::co_spawn(loop.executor(), std::move(step), boost::asio::use_future);
    }
    template <class T>
    T run(boost::asio::awaitable<T> step) { return start(std::move(step)).get(); }
    static PhoneLink::Clock::time_point in(std::chrono::milliseconds time) { return PhoneLink::Clock::now() + time; }

    // A connected link and the phone's end of it.
    void connectPair(int receiveBuffer = 0) {
        int port = 0;
        listener = test::listenLoopback(port);
        if (receiveBuffer > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        std::string error;
        ASSERT_TRUE(run(link->connect("127.0.0.1", static_cast<std::uint16_t>(port), in(kLong), error))) << error;
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        loop.call([this] { link->shut(); });
        loop.stop();
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
    }

    test::HermeticEnv env;
    EventLoop loop;
    std::unique_ptr<PhoneLink> link;
    int listener = -1;
    int peer = -1;
};

// A connect to a listener whose queue is full waits for its deadline, or for a shut. (A shut
// ending a read is what the server's stop and the cancels of the connection tests do.)
TEST_F(PhoneLinkTest, ShutEndsAConnectAtOnce) {
    int fullPort = 0;
    const int full = test::listenLoopback(fullPort, 0);
    const auto port = static_cast<std::uint16_t>(fullPort);
    std::vector<std::unique_ptr<PhoneLink>> fillers;
    std::string error;
    for (int i = 0; i < 6 && error != "connect timed out"; ++i) {
        fillers.push_back(std::make_unique<PhoneLink>(loop.executor()));
        run(fillers.back()->connect("127.0.0.1", port, in(300ms), error));
    }
    EXPECT_EQ(error, "connect timed out");
    PhoneLink waiting(loop.executor());
    auto connecting = start(waiting.connect("127.0.0.1", port, in(kLong), error));
    EXPECT_EQ(connecting.wait_for(50ms), std::future_status::timeout);
    loop.post([&] { waiting.shut(); });
    ASSERT_EQ(connecting.wait_for(kLong), std::future_status::ready);
    EXPECT_FALSE(connecting.get());
    EXPECT_EQ(error, "closed while connecting");
    loop.call([&] {
        for (auto& filler : fillers) filler->shut();
    });
    ::close(full);
}

TEST_F(PhoneLinkTest, WriteCutShortByItsDeadlineShutsTheLink) {
    connectPair(64 * 1024);  // the phone never reads
    const Bytes huge = buildPhoneFrame(std::string(16 << 20, 'y'));
    std::string error;
    EXPECT_FALSE(run(link->writeAll(huge, in(300ms), error)));
    EXPECT_NE(error.find("bytes in time, closing the link"), std::string::npos) << error;
    EXPECT_TRUE(link->isShut());
    Bytes data;
    EXPECT_EQ(run(link->readFrame(data, in(1s))), Read::Shut);
}

}  // namespace
}  // namespace kesu
