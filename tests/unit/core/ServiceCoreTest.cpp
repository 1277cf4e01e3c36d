// The seven-day restart rule, the self-restart and the control-server watchdog.
#include <gtest/gtest.h>

#include <filesystem>

#include "control/HttpService.h"
#include "core/EventLoop.h"
#include "app/HttpAliveCheck.h"
#include "support/Await.h"
#include "app/RestartServiceSubscriber.h"
#include "core/Json.h"
#include "core/TimeUtil.h"
#include "connect/ConnectionArbiter.h"
#include "core/Log.h"
#include "core/WallClock.h"
#include "pcsuite/PcsuiteClient.h"
#include "support/ServiceProcess.h"
#include "support/TestSupport.h"
#include "unit/TestServices.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

class RestartRule : public ::testing::Test {
protected:
    void TearDown() override {
        WallClock::setClock({});
        Log::closeLog();
    }
    void writeVersion(const std::string& content) {
        env.dir().write("root" + Config::current().versionFile, content);
    }
    void versionUpdated(const std::string& updateTime) {
        writeVersion(Json({{"version", "3.6.1.0"}, {"updateTime", updateTime}}).dump(2));
    }
    void now(const std::string& localTime) {
        const auto t = *timeutil::parseLocal(localTime);
        WallClock::setClock([t] { return t; });
    }
    static std::string logSoFar() {
        Log::closeLog();
        return test::readAll(Log::logFilePath(WallClock::now()));
    }
    test::HermeticEnv env;
};

// Out of date after more than seven whole days of a usable version file; only a LogOn
// without a connection in progress triggers the check.
TEST_F(RestartRule, SevenWholeDaysAndOnlyLogOnWithoutConnectionTriggersTheCheck) {
    EventLoop loop;
    loop.start();
    ConnectionArbiter arbiter;
    auto subscriber = std::make_shared<RestartServiceSubscriber>(loop, arbiter);
    versionUpdated("2026-11-26 10:00:00.000");
    // Exactly 7 days, 7 days and almost 24 hours, 8 days, a version file from the future.
    for (const auto& [time, outOfDate] : {std::pair{"2026-12-03 10:00:00.000", false}, {"2026-12-04 09:59:59.999", false},
                                          {"2026-12-04 10:00:00.000", true}, {"2026-11-01 10:00:00.000", false}}) {
        now(time);
        EXPECT_EQ(subscriber->connServiceRunOutOfDate(), outOfDate) << time;
    }
    // An unusable version file counts as current.
    now("2026-12-04 10:00:00.000");
    for (const char* content : {"", "not json", R"({"version":"3.6.1.0"})", R"({"updateTime":"2020-01-01"})",
                                R"({"updateTime":12345})", R"(["2020-01-01 00:00:00.000"])"}) {
        writeVersion(content);
        EXPECT_FALSE(subscriber->connServiceRunOutOfDate()) << content;
    }

    // Out of date, but the restart target cannot run: a restart attempt would only be logged.
    versionUpdated("2026-11-01 10:00:00.000");
    Config::current().serviceExecutable = "/nonexistent/KesuConnService";
    const std::size_t mark = logSoFar().size();
    for (ServiceEvent other : {ServiceEvent::LogOut, ServiceEvent::WifiOpen, ServiceEvent::Pcsuite})
        subscriber->notify(other);
    ASSERT_TRUE(subscriber->waitIdle(5s));
    EXPECT_EQ(logSoFar().find("Now connservice run", mark), std::string::npos) << logSoFar();
    const auto lease = arbiter.tryAcquire(ConnectionArbiter::Kind::PhoneInitiated);
    subscriber->notify(ServiceEvent::LogOn);
    ASSERT_TRUE(subscriber->waitIdle(5s));
    EXPECT_EQ(logSoFar().find("restart KesuConnService"), std::string::npos) << logSoFar();
}

// The restart replaces the process image in place (same pid, so no predecessor is listed).
TEST(SelfRestart, ReplacesTheProcessImageInPlace) {
    test::TempDir dir;
    const std::string root = dir.str() + "/root", marker = dir.str() + "/restarted";
    const std::string exe = "/Applications/pcsuite.app/Contents/Resources/kesuesService/KesuConnService/KesuConnService";
    dir.write("root" + exe, "#!/bin/sh\necho $$ > '" + marker + "'\n");
    std::filesystem::permissions(root + exe, std::filesystem::perms::owner_all);

    test::ServiceProcess probe(KESU_RESTART_PROBE, {}, {{"HOME", dir.str()}, {"KESU_ROOT", root}});
    EXPECT_EQ(probe.waitExit(20s), 0) << probe.output();
    EXPECT_EQ(test::readAll(marker), std::to_string(probe.pid()) + "\n");
}

TEST(Watchdog, RestartsAServerThatStoppedAnswering) {
    test::HermeticEnv env;
    Config::current().controlPort = test::freeTcpPort();
    Config::current().httpWatchdogPeriod = 100ms;
    Config::current().httpRestartPause = 10ms;
    Config::current().httpAliveTimeout = 2s;
    test::TestServices services;
    EventLoop& loop = services.loop;
    loop.start();
    HttpService server(loop, services.context);
    ASSERT_TRUE(server.startHttpService());
    EXPECT_TRUE(test::awaitHere(PcsuiteClient::isHttpAliveAsync()));

    HttpAliveCheck watchdog(loop, server);  // the real probe: a HeartBeat to our own server
    server.stop();
    ASSERT_TRUE(watchdog.waitForRestarts(1, 10s));
    EXPECT_TRUE(test::awaitHere(PcsuiteClient::isHttpAliveAsync()));
    watchdog.stop();
    HttpAliveCheck quiet(loop, server);
    EXPECT_FALSE(quiet.waitForRestarts(1, 500ms));  // a healthy server is left alone
    quiet.stop();
    server.stop();
    Log::closeLog();
}

}  // namespace
}  // namespace kesu
