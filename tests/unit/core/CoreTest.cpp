// The service's core: the event loop, its worker pool and the periodic timer (where each piece
// of work runs, and that a stopped timer or loop runs nothing more); log lines and files, log
// clean-up, the version file and the date helpers; the seven-day restart rule, the
// self-restart and the control-server watchdog. Then the event bus (order, nothing lost while a
// subscriber is busy) and the system subscriber against a stub PC suite; the screen-lock
// watcher and the lock state posted are LoginE2E's.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "control/HttpService.h"
#include "core/PeriodicTimer.h"
#include "app/HttpAliveCheck.h"
#include "app/RestartServiceSubscriber.h"
#include "core/TimeUtil.h"
#include "core/Log.h"
#include "core/LogWriter.h"
#include "pcsuite/PcsuiteClient.h"
#include "reports/SystemEventSubscriber.h"
#include "support/ServiceProcess.h"
#include "unit/UnitSupport.h"

namespace kesu {
namespace {

using test::occurrences;
using test::ManualWallClock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Blocking work runs off the loop and its result comes back on it; a handler that throws is
// logged and the loop goes on; a stopped timer ticks no more.
TEST(EventLoop, WorkRunsWhereItBelongsAndAStoppedTimerTicksNoMore) {
    EventLoop loop;
    loop.start();
    const auto loopId = loop.call([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(loopId);
    std::promise<std::pair<std::thread::id, std::thread::id>> done;  // where the work ran, where its result came
    loop.offload([] { return std::this_thread::get_id(); },
                 [&](std::thread::id worker) { done.set_value({worker, std::this_thread::get_id()}); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto [workerId, doneId] = future.get();
    EXPECT_NE(workerId, *loopId);
    EXPECT_EQ(doneId, *loopId);
    loop.post([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(loop.call([] { return 7; }), 7);

    std::atomic<int> ticks{0};
    std::promise<void> three;
    PeriodicTimer timer(loop.context(), 5ms, [&] {
        EXPECT_TRUE(loop.inLoop());
        if (++ticks == 3) three.set_value();
    });
    timer.start(0ms);
    ASSERT_EQ(three.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(loop.call([&] { timer.stop(); }));
    const int stoppedAt = ticks.load();
    // Anything queued before the stop has run by the time a later call returns.
    ASSERT_TRUE(loop.call([] {}));
    EXPECT_EQ(ticks.load(), stoppedAt);
    loop.stop();
}

// Sets the zone for the scope (TZ + tzset).
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) : env_("TZ", std::string(zone)) { tzset(); }

private:
    struct Reload {
        ~Reload() { tzset(); }  // runs after TZ is put back
    } reload_;
    test::ScopedEnv env_;
};

WallClock::Clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms) {
    std::tm tm{};
    tm.tm_sec = s, tm.tm_min = mi, tm.tm_hour = h, tm.tm_mday = d, tm.tm_mon = mo - 1, tm.tm_year = y - 1900;
    return WallClock::Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// A hermetic service environment with a wall clock of its own.
class LogFiles : public ::testing::Test {
protected:
    std::string file(const std::string& date) const {
        return Log::logDirectory() + "/KesuConnService_" + date + ".log";
    }
    void writeVersion(const std::string& content) { env.dir().write("root" + env.config().versionFile, content); }
    void versionUpdated(const std::string& updateTime) {
        writeVersion(Json({{"version", "3.6.1.0"}, {"updateTime", updateTime}}).dump(2));
    }
    void now(const std::string& localTime) { wallClock.set(*timeutil::parseLocal(localTime)); }
    test::HermeticEnv env;
    ManualWallClock wallClock;
};

TEST_F(LogFiles, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                Log::mPrintlog("[LogTest] thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    const std::string log = test::todaysLog();
    ASSERT_EQ(log.back(), '\n');
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const auto pos = line.find("[logLoop] [LogTest] thread ");
        ASSERT_NE(pos, std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 100), std::string(100, static_cast<char>('a' + line[pos + 27] - '0')));
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Standard output is a non-blocking pipe that holds less than the line: the line still
// arrives whole, as the reader makes room.
TEST_F(LogFiles, LongLineReachesANonBlockingStdoutWhole) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, 0), 0);  // the reader blocks
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(ends[1], 1);
    close(ends[1]);
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    const std::string message = "[LogTest] " + std::string(300000, 'p');
    Log::mPrintlog(message);
    dup2(saved, 1);  // the pipe's last writer goes: the reader sees its end
    close(saved);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(got.size(), std::string("[yyyy-MM-dd HH:mm:ss.SSS][logLoop] ").size() + message.size() + 1);
    EXPECT_EQ(got.substr(got.size() - 11), "pppppppppp\n") << got.substr(0, 40);
}

// The log directory's place is taken by a file: lines still reach standard output.
TEST_F(LogFiles, UnwritableLogDirectoryLeavesStandardOutput) {
    fs::create_directories(fs::path(Log::logDirectory()).parent_path());
    std::ofstream(Log::logDirectory()) << "not a directory";
    testing::internal::CaptureStdout();
    Log::mPrintlog("[LogTest] to stdout only");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[logLoop] [LogTest] to stdout only"), std::string::npos);
}

const std::string kCapNotice =
    "[log] daily log file reached its size limit of 1000 bytes; further lines go to standard output only until "
    "the next day's file\n";

// The day's file takes lines until one does not fit, then the notice and nothing more that day
// (not a shorter line, not after a restart); standard output gets every line; the next day's
// file starts afresh. The day is GMT's, the lines' time stamps are local.
TEST_F(LogFiles, DailyFileStopsAtItsSizeLimitUntilTheNextDay) {
    ScopedZone zone("Asia/Shanghai");  // eight hours ahead of GMT
    wallClock.set(utc(2026, 12, 3, 23, 0, 0, 0));
    LogWriter writer(wallClock, 1000);
    testing::internal::CaptureStdout();
    writer.print("[LogTest] long " + std::string(650, 'x'));
    writer.print("[LogTest] too long " + std::string(400, 'y'));
    writer.print("[LogTest] short");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "[LogTest] "), 3) << out;
    EXPECT_EQ(occurrences(out, kCapNotice), 1) << out;
    LogWriter(wallClock, 1000).print("[LogTest] short");  // a restart on the same day
    const std::string day3 = test::readAll(file("2026-12-03"));
    EXPECT_LT(day3.size() + 100, 1000u) << "the notice left room that stays unused";
    EXPECT_EQ(occurrences(day3, "[LogTest] "), 1) << day3;
    EXPECT_EQ(occurrences(day3, kCapNotice), 1) << day3;
    EXPECT_EQ(day3.substr(day3.size() - kCapNotice.size()), kCapNotice) << "the notice is the last line";

    wallClock.set(utc(2026, 12, 5, 0, 0, 0, 45));
    writer.print("[LogTest] next day");
    const std::string day5 = test::readAll(file("2026-12-05"));
    EXPECT_NE(day5.find("[2026-12-05 08:00:00.045][logLoop] [LogTest] next day\n"), std::string::npos) << day5;
    EXPECT_EQ(day5.find("[log] daily log file"), std::string::npos);
    EXPECT_EQ(test::readAll(file("2026-12-03")), day3);
}

// Start-up housekeeping: dated files older than fourteen days go, undated names and
// directories stay; the version file is written anew.
TEST_F(LogFiles, OldFilesGoAfterFourteenDaysAndTheVersionFileIsRewritten) {
    const std::string dir = Log::logDirectory();
    fs::create_directories(dir + "/KesuConnService_2020-01-01.log");
    const std::pair<const char*, bool> files[] = {{"KesuConnService_2026-12-06.log", true},
                                                  {"KesuConnService_notadate.log", true},
                                                  {"x.log.KesuConnService_1", true},
                                                  {"KesuConnService_2026-12-05.log", false}};
    for (const auto& [name, stays] : files) std::ofstream(dir + "/" + name) << "x";
    Log::deleteOldLogFile(utc(2026, 12, 20, 12, 0, 0, 0));
    for (const auto& [name, stays] : files) EXPECT_EQ(fs::exists(dir + "/" + name), stays) << name;
    EXPECT_TRUE(fs::is_directory(dir + "/KesuConnService_2020-01-01.log"));

    // The version file is replaced whole: a longer old file leaves no tail.
    Log::writeConnServiceVersion(Log::versionCode, env.config().versionFile);
    const std::string path = rootedPath(env.config().versionFile);
    std::ofstream(path) << std::string(500, ' ') << "junk";
    Log::writeConnServiceVersion("1", env.config().versionFile);
    EXPECT_EQ(Json::parse(test::readAll(path))["version"], "1");
}

TEST(TimeHelpers, ParsesAndCountsDays) {
    ScopedZone zone("Europe/Berlin");
    for (const char* bad : {"", "2026-03-28 12:34:56", "2026-02-30 00:00:00.000", "2026-13-01 00:00:00.000",
                            "2026-03-28T12:34:56.789", "2026-03-28 12:34:56.789x", "abcd-ef-gh ij:kl:mn.opq",
                            // beyond what the clock can hold (1678 to 2262)
                            "9026-11-26 10:00:00.000", "0001-01-01 00:00:00.000"})
        EXPECT_FALSE(timeutil::parseLocal(bad)) << bad;
    EXPECT_FALSE(timeutil::parseLocalDate("9999-12-31"));

    // Times further apart than the clock's nanoseconds reach are still counted; across the
    // spring clock change a calendar day is 23 hours.
    for (const auto& [from, to, days] : {std::tuple{"1700-01-01 00:00:00.000", "2026-01-01 00:00:00.000", 119069LL},
                                         {"2026-03-28 12:00:00.000", "2026-03-29 12:00:00.000", 1LL},
                                         {"2026-03-28 12:00:00.000", "2026-03-29 11:59:59.999", 0LL},
                                         {"2026-04-05 12:00:00.000", "2026-03-28 12:00:00.000", -8LL}})
        EXPECT_EQ(timeutil::wholeDays(*timeutil::parseLocal(from), *timeutil::parseLocal(to)), days) << from << " " << to;
}

using RestartRule = LogFiles;

// Out of date after more than seven whole days of a usable version file; only a LogOn
// without a connection in progress triggers the check.
TEST_F(RestartRule, SevenWholeDaysAndOnlyLogOnWithoutConnectionTriggersTheCheck) {
    EventLoop loop;
    loop.start();
    ConnectionArbiter arbiter;
    auto subscriber = std::make_shared<RestartServiceSubscriber>(loop, arbiter, env.config(), wallClock);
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
    env.config().serviceExecutable = "/nonexistent/KesuConnService";
    const std::size_t mark = test::todaysLog().size();
    for (ServiceEvent other : {ServiceEvent::LogOut, ServiceEvent::WifiOpen, ServiceEvent::Pcsuite})
        subscriber->notify(other);
    ASSERT_TRUE(subscriber->waitIdle(5s));
    EXPECT_EQ(test::todaysLog().find("Now connservice run", mark), std::string::npos) << test::todaysLog();
    const auto lease = arbiter.tryAcquire(ConnectionArbiter::Kind::PhoneInitiated);
    subscriber->notify(ServiceEvent::LogOn);
    ASSERT_TRUE(subscriber->waitIdle(5s));
    EXPECT_EQ(test::todaysLog().find("restart KesuConnService"), std::string::npos) << test::todaysLog();
}

// The restart replaces the process image in place (same pid, so no predecessor is listed).
TEST(SelfRestart, ReplacesTheProcessImageInPlace) {
    test::TempDir dir;
    const std::string root = dir.str() + "/root", marker = dir.str() + "/restarted";
    const std::string exe = "/Applications/pcsuite.app/Contents/Resources/kesuesService/KesuConnService/KesuConnService";
    dir.write("root" + exe, "#!/bin/sh\necho $$ > '" + marker + "'\n");
    fs::permissions(root + exe, fs::perms::owner_all);

    test::ServiceProcess probe(KESU_RESTART_PROBE, {}, {{"HOME", dir.str()}, {"KESU_ROOT", root}});
    EXPECT_EQ(probe.waitExit(20s), 0) << probe.output();
    EXPECT_EQ(test::readAll(marker), std::to_string(probe.pid()) + "\n");
}

TEST(Watchdog, RestartsAServerThatStoppedAnswering) {
    test::HermeticEnv env;
    env.config().controlPort = test::freeTcpPort();
    env.config().httpWatchdogPeriod = 100ms;
    env.config().httpRestartPause = 10ms;
    env.config().httpAliveTimeout = 2s;
    FakePlatform fake;
    SystemInfo system{fake, env.config()};
    test::TestServices services{system, env.account(), env.config()};
    EventLoop& loop = services.loop;
    loop.start();
    HttpService server(loop, services.context);
    ASSERT_TRUE(server.startHttpService());

    HttpAliveCheck watchdog(loop, server, env.config());  // the real probe: a HeartBeat to our own server
    server.stop();
    ASSERT_TRUE(watchdog.waitForRestarts(1, 10s));
    EXPECT_TRUE(test::awaitHere(PcsuiteClient::isHttpAliveAsync(env.config())));
    watchdog.stop();
    HttpAliveCheck quiet(loop, server, env.config());
    EXPECT_FALSE(quiet.waitForRestarts(1, 500ms));  // a healthy server is left alone
    quiet.stop();
    server.stop();
}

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
        auto subscriber = std::make_shared<SystemEventSubscriber>(loop, env.config());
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
