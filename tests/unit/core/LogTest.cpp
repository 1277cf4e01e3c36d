// Log lines and files, log clean-up, the version file and the date helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/Json.h"
#include "core/TimeUtil.h"
#include "core/Log.h"
#include "core/WallClock.h"
#include "support/TestSupport.h"
#include "unit/UnitHelpers.h"

namespace kesu {
namespace {

using test::occurrences;
using test::ScopedClock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// Logs `line` with the clock fixed at `t`.
void logAt(WallClock::Clock::time_point t, const std::string& line) {
    ScopedClock clock(t);
    Log::mPrintlog(line);
}

class LogFiles : public ::testing::Test {
protected:
    void TearDown() override { Log::closeLog(); }
    test::HermeticEnv env;
    std::string file(const std::string& date) const {
        return Log::logDirectory() + "/KesuConnService_" + date + ".log";
    }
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
    Log::closeLog();
    const std::string log = test::readAll(Log::logFilePath(WallClock::now()));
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
// (not a shorter line, not after a restart); standard output gets every line; a file already at
// the limit takes not even the notice; the next day's file starts afresh. The day is GMT's,
// the lines' time stamps are local.
TEST_F(LogFiles, DailyFileStopsAtItsSizeLimitUntilTheNextDay) {
    ScopedZone zone("Asia/Shanghai");  // eight hours ahead of GMT
    env.config().logFileMaxBytes = 1000;
    {
        ScopedClock clock(utc(2026, 12, 3, 23, 0, 0, 0));
        testing::internal::CaptureStdout();
        Log::mPrintlog("[LogTest] long " + std::string(650, 'x'));
        Log::mPrintlog("[LogTest] too long " + std::string(400, 'y'));
        Log::mPrintlog("[LogTest] short");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(occurrences(out, "[LogTest] "), 3) << out;
        EXPECT_EQ(occurrences(out, kCapNotice), 1) << out;
        Log::closeLog();  // a restart on the same day
        Log::mPrintlog("[LogTest] short");
    }
    const std::string day3 = test::readAll(file("2026-12-03"));
    EXPECT_LT(day3.size() + 100, 1000u) << "the notice left room that stays unused";
    EXPECT_EQ(occurrences(day3, "[LogTest] "), 1) << day3;
    EXPECT_EQ(occurrences(day3, kCapNotice), 1) << day3;
    EXPECT_EQ(day3.substr(day3.size() - kCapNotice.size()), kCapNotice) << "the notice is the last line";

    const std::string full(1000, 'z');
    std::ofstream(file("2026-12-04")) << full;
    logAt(utc(2026, 12, 4, 10, 0, 0, 0), "[LogTest] short");
    Log::closeLog();
    EXPECT_EQ(test::readAll(file("2026-12-04")), full);

    logAt(utc(2026, 12, 5, 0, 0, 0, 45), "[LogTest] next day");
    const std::string day5 = test::readAll(file("2026-12-05"));
    EXPECT_NE(day5.find("[2026-12-05 08:00:00.045][logLoop] [LogTest] next day\n"), std::string::npos) << day5;
    EXPECT_EQ(day5.find("[log] daily log file"), std::string::npos);
    EXPECT_EQ(test::readAll(file("2026-12-03")), day3);
}

// Dated files older than fourteen days go; undated names and directories stay.
TEST_F(LogFiles, OldFilesGoAfterFourteenDays) {
    ScopedClock clock(utc(2026, 12, 20, 12, 0, 0, 0));
    const std::string dir = Log::logDirectory();
    fs::create_directories(dir + "/KesuConnService_2020-01-01.log");
    const std::pair<const char*, bool> files[] = {{"KesuConnService_2026-12-06.log", true},
                                                  {"KesuConnService_notadate.log", true},
                                                  {"x.log.KesuConnService_1", true},
                                                  {"KesuConnService_2026-12-05.log", false}};
    for (const auto& [name, stays] : files) std::ofstream(dir + "/" + name) << "x";
    Log::deleteOldLogFile();
    for (const auto& [name, stays] : files) EXPECT_EQ(fs::exists(dir + "/" + name), stays) << name;
    EXPECT_TRUE(fs::is_directory(dir + "/KesuConnService_2020-01-01.log"));
}

// The version file is replaced whole: a longer old file leaves no tail.
TEST_F(LogFiles, VersionFileIsRewrittenWhole) {
    Log::writeConnServiceVersion(Log::versionCode);
    const std::string path = rootedPath(Config::current().versionFile);
    std::ofstream(path) << std::string(500, ' ') << "junk";
    Log::writeConnServiceVersion("1");
    EXPECT_EQ(Json::parse(test::readAll(path))["version"], "1");
}

TEST(TimeHelpers, FormatsParsesAndCountsDays) {
    ScopedZone zone("Europe/Berlin");
    const auto t = timeutil::parseLocal("2026-03-28 12:34:56.789");
    ASSERT_TRUE(t);
    EXPECT_EQ(timeutil::formatLocal(*t), "2026-03-28 12:34:56.789");
    for (const char* bad : {"", "2026-03-28 12:34:56", "2026-02-30 00:00:00.000", "2026-13-01 00:00:00.000",
                            "2026-03-28T12:34:56.789", "2026-03-28 12:34:56.789x", "abcd-ef-gh ij:kl:mn.opq",
                            // beyond what the clock can hold (1678 to 2262)
                            "9026-11-26 10:00:00.000", "0001-01-01 00:00:00.000"})
        EXPECT_FALSE(timeutil::parseLocal(bad)) << bad;
    EXPECT_FALSE(timeutil::parseLocalDate("9999-12-31"));

    // Times further apart than the clock's nanoseconds reach are still counted; across the
    // spring clock change a calendar day is 23 hours.
    const auto at = [](const char* text) {
        return std::strlen(text) == 10 ? *timeutil::parseLocalDate(text) : *timeutil::parseLocal(text);
    };
    for (const auto& [from, to, days] : {std::tuple{"1700-01-01", "2026-01-01", 119069LL},
                                         {"2026-03-28 12:00:00.000", "2026-03-29 12:00:00.000", 1LL},
                                         {"2026-03-28 12:00:00.000", "2026-03-29 11:59:59.999", 0LL},
                                         {"2026-04-05 12:00:00.000", "2026-03-28 12:00:00.000", -8LL}})
        EXPECT_EQ(timeutil::wholeDays(at(from), at(to)), days) << from << " " << to;
}

}  // namespace
}  // namespace kesu
