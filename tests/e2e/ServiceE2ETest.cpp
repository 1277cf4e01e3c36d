// The real service binary in the lab's PC node (its own HOME and KESU_ROOT, a PID namespace of
// its own): start-up files and log, one instance per process list, the control port on
// loopback only, and hostile control bodies.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/TimeUtil.h"
#include "e2e/E2EFixture.h"

using namespace std::chrono_literals;
using namespace kesu::test;
using nlohmann::json;

namespace {

// Sanitizer builds keep shadow memory and quarantines: resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

bool isAlive(const json& answer) {
    return answer.is_object() && answer.value("data", "") == "Alive" && answer.value("error", -1) == 0;
}

long rssKiB(pid_t pid) {
    std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

using ServiceE2E = LabTest;

TEST_F(ServiceE2E, AnswersOnLoopbackWritesVersionAndLogAndStopsCleanly) {
    // A connect-center override and a log file old enough to go.
    const std::string logDir = home + "/Library/Application Support/pcsuite/log/KesuConnService_log";
    dir.write("root/Library/Preferences/pcsuite/switch_host.ini", "[host]\nConnectionCenterHost=https://127.0.0.1:9\n");
    dir.write("home/Library/Application Support/pcsuite/log/KesuConnService_log/KesuConnService_2020-01-01.log", "old\n");
    auto service = startService();

    EXPECT_TRUE(isAlive(control(pc.ns, "HeartBeat")));
    EXPECT_TRUE(control(pc.ns, "HeartBeat", json::array(), pc.ip).is_null()) << "the control port is on the LAN";

    // Version file with the service version and a start time of a moment ago.
    const std::string versionPath =
        root + "/Applications/pcsuite.app/Contents/Resources/kesuesService/config/version.txt";
    auto version = json::parse(readAll(versionPath), nullptr, false);
    ASSERT_FALSE(version.is_discarded());
    EXPECT_EQ(version.value("version", ""), KESU_VERSION);
    auto updated = kesu::timeutil::parseLocal(version.value("updateTime", ""));
    ASSERT_TRUE(updated.has_value());
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *updated), 60s);

    EXPECT_EQ(service->stop(SIGTERM, 10s), 0);
    // The day's log file (named by the GMT date) holds the whole session, flushed.
    const std::string log = readAll(logDir + "/KesuConnService_" +
                                    kesu::timeutil::formatGmtDate(std::chrono::system_clock::now()) + ".log");
    // Support tools search the log for these texts.
    for (const char* text : {"][logLoop] [服务启动] 服务未存在，拉起服务", "][logLoop] http HeartBeat", "[服务启动] stopped",
                             "[Utils::writeConnServiceVersion] file is exist and write content is: {",
                             "[Utils::deleteOldLogFile] KesuConnService_2020-01-01.log is time out, success to remove file.",
                             "[Utils::readFile] config file exist and content is: [host]",
                             "[Utils::getConnectCenterUrl] ConnectCenterUrl: ConnectionCenterHost=https://127.0.0.1:9",
                             "[Utils::getConnectCenterUrl] connectCenterServerUrl: https://127.0.0.1:9"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_FALSE(std::filesystem::exists(logDir + "/KesuConnService_2020-01-01.log"));
}

// A copy running among the machine's processes (here in the phone node, in no PID namespace of
// its own) does not stop the one under test, which sees only its own namespace; a second copy
// that joins that namespace stands down and leaves the first running.
TEST_F(ServiceE2E, OneInstancePerProcessList) {
    TempDir elsewhere;
    ServiceProcess machineWide(KESU_BINARY, {}, {{"HOME", elsewhere.str()}, {"KESU_ROOT", elsewhere.str()}}, phone.ns);
    // Where the machine runs a copy already, this one stands down, which serves as well.
    const bool otherUp = machineWide.waitForOutput("[httpService]Run succ", 20s);
    ASSERT_TRUE(otherUp || machineWide.output().find("服务已存在") != std::string::npos) << machineWide.output();

    auto first = startService();
    ServiceProcess second("/usr/bin/nsenter",
                          {"--target", std::to_string(first->pid()), "--pid", "--mount", "--net", "--", KESU_BINARY},
                          {{"HOME", home}, {"KESU_ROOT", root}});
    EXPECT_EQ(second.waitExit(20s), 0);
    EXPECT_NE(second.output().find("[服务启动] 服务已存在，终止操作"), std::string::npos) << second.output();
    EXPECT_TRUE(isAlive(control(pc.ns, "HeartBeat")));
    EXPECT_EQ(first->stop(SIGINT, 10s), 0);
    if (otherUp) {
        EXPECT_EQ(machineWide.stop(SIGTERM, 10s), 0);
    }
}

TEST_F(ServiceE2E, SurvivesHostileBodies) {
    auto service = startService();
    // Posted from inside the PC node, where the control port listens.
    const auto post = [](const std::string& body) {
        httplib::Client client("127.0.0.1", 9197);
        client.set_connection_timeout(3s);
        client.set_read_timeout(10s);
        return client.Post("/", body, "text/plain");
    };
    ASSERT_TRUE(NetNsLab::runIn(pc.ns, [&] {
        const std::string deep(100000, '[');
        for (const std::string& body :
             {std::string(), std::string("\x00\x01\x02\xfe\xff", 5),
              std::string("\xc3\x28{\"event\":\"HeartBeat\"}"),  // invalid UTF-8
              std::string("not json at all"), deep, std::string("99999999999999999999999#{\"event\":\"queryAll\"}"),
              "{\"event\":[1,2,3],\"args\":{\"a\":" + std::string(50000, '{')}) {
            auto res = post(body);
            ASSERT_TRUE(res) << "no answer for a body of " << body.size() << " bytes";
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->body, "");
        }
        // A body over the limit is refused without being read whole.
        auto big = post(std::string(8 << 20, 'x'));
        ASSERT_TRUE(big);
        EXPECT_EQ(big->status, 413);

        // Junk in a row does not make the service grow: after a warm-up round (which fills each
        // worker thread's buffers), a second round as long leaves the resident size where it was.
        const std::string nearLimit = "{\"event\":\"kpush\",\"args\":\"" + std::string(900000, 'a') + "\"}";
        auto junkRound = [&](int n) {
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(post(i % 50 == 0 ? nearLimit : "#{\"event\":\"nope\",\"args\":[" + std::to_string(i) + "]}"));
            }
        };
        const int rounds = kMeasureMemory ? 1000 : 100;
        // Every worker thread (16) has to have held a near-limit body once before the first
        // measurement, or the allocator's per-thread arenas still grow in the second round.
        for (int i = 0; i < 48; ++i) ASSERT_TRUE(post(nearLimit));
        junkRound(rounds);
        const long before = rssKiB(service->pid());
        junkRound(rounds);
        const long after = rssKiB(service->pid());
        if (kMeasureMemory) {
            EXPECT_LT(after - before, 8 * 1024) << before << " KiB -> " << after << " KiB";
        }
    }));
    EXPECT_TRUE(isAlive(control(pc.ns, "HeartBeat")));
    EXPECT_TRUE(service->running());
}

}  // namespace
