// The database monitor against a real Config.db, the real event bus and a UDP catcher in
// place of the local push client. Sign-in, sign-out and the start with an account are
// followed from outside by the end-to-end lab; here the bad and locked files it cannot make.
#include "account/FileMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "account/AccountService.h"
#include "account/DataGet.h"
#include "events/EventPublisher.h"
#include "core/EventLoop.h"
#include "support/UdpCatcher.h"
#include "unit/account/AccountFixture.h"
#include "unit/events/EventRecorder.h"

namespace kesu::test {
namespace {

using namespace std::chrono_literals;

class FileMonitorTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        loop.start();
        env.config().pushClientUdpPort = pushClient.port();
        bus.addObserver(events);
    }
    void TearDown() override {
        loop.stop();
        AccountFixture::TearDown();
    }

    void write(const std::string& rows, std::time_t modified) {
        writeDatabase(dbFile(), rows);
        setModified(dbFile(), modified);
    }
    static void setModified(const std::string& path, std::time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // The monitor's state lines so far: one per change of the file's state.
    static int stateLines() { return occurrences(todaysLog(), "[fileMonitorStart] Database file :"); }
    int changes() { return events->count("AccountChangeEvent"); }
    static std::string openid() { return dataInstance().get().openid; }
    // A datagram already queued (loopback delivers during the send), if any.
    std::optional<std::string> sent() { return pushClient.receive(0ms); }

    EventLoop loop;
    EventPublisher bus;
    AccountService account{dataInstance(), bus};
    UdpCatcher pushClient;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
};

// Each change of Config.db, made from a good file and undone back to it: what the pass reads,
// whether it publishes and asks the push client for the client id, and one log line per
// change of the file's state (none for a pass that finds the state unchanged).
TEST_F(FileMonitorTest, PassesFollowTheFileAndLogEachStateOnce) {
    env.config().databaseBusyTimeout = 0ms;
    std::time_t stamp = 1'700'000'000;
    const auto script = [&](const std::string& sql) { return [&, sql] { writeDatabaseScript(dbFile(), sql); }; };
    const auto bytes = [&](const std::string& raw) { return [&, raw] { writeSupportFile("DataBase/Config.db", raw); }; };
    struct Case {
        const char* name;
        std::function<void()> change;
        DatabaseState state;
        std::string openid;
        bool published;  // a query goes out too when signed in
    };
    const Case cases[] = {
        {"missing: the account is cleared", [&] { std::filesystem::remove(dbFile()); }, DatabaseState::Missing, "", false},
        {"empty", bytes(""), DatabaseState::Unreadable, "oid-1", true},
        {"garbage", bytes(std::string(8192, '\xA5')), DatabaseState::Unreadable, "oid-1", true},
        {"no User table", script("CREATE TABLE Other (x TEXT);"), DatabaseState::Unreadable, "oid-1", true},
        {"User without the columns", script("CREATE TABLE User (name TEXT);"), DatabaseState::Unreadable, "oid-1", true},
        {"another file renamed over it with the same size and time",
         [&] {
             const std::string next = dbDir() + "/Config.db.new";
             writeDatabase(next, "INSERT INTO User VALUES ('oid-2', '13812345678', 'tok-SECRET-2');"
                                 "INSERT INTO SoftwareSet VALUES ('oid-2', '/cfg/two', '/store/two');");
             setModified(next, stamp);
             ASSERT_EQ(std::filesystem::file_size(next), std::filesystem::file_size(dbFile()));
             std::filesystem::rename(next, dbFile());
         },
         DatabaseState::Good, "oid-2", true},
    };
    write(kSignedInRows, stamp);
    FileMonitor monitor(loop, account, dbDir());
    monitor.runPass();
    ASSERT_EQ(monitor.state(), DatabaseState::Good);
    EXPECT_EQ(stateLines(), 1);  // the first look counts as a change
    EXPECT_TRUE(sent());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int bad = c.state != DatabaseState::Good, linesBefore = stateLines(), before = changes();
        c.change();
        if (std::filesystem::exists(dbFile()) && c.openid != "oid-2") setModified(dbFile(), ++stamp);  // not the rename
        monitor.runPass();
        EXPECT_EQ(monitor.state(), c.state);
        EXPECT_EQ(stateLines(), linesBefore + bad);
        EXPECT_EQ(openid(), c.openid);
        EXPECT_EQ(changes(), before + c.published);
        EXPECT_EQ(sent().has_value(), c.published && !c.openid.empty());
        const std::size_t logSize = todaysLog().size();
        monitor.runPass();  // unchanged: nothing
        EXPECT_EQ(todaysLog().size(), logSize);
        EXPECT_EQ(changes(), before + c.published);

        write(kSignedInRows, stamp);  // another file (or one back after a loss) with the last time
        monitor.runPass();
        EXPECT_EQ(monitor.state(), DatabaseState::Good);
        EXPECT_EQ(dataInstance().get().configDir, "/cfg/one");
        EXPECT_EQ(stateLines(), linesBefore + 2 * bad);
        EXPECT_TRUE(sent());
    }
}

// A new account committed and then held under a writer's lock: the old account stays and the
// retries log nothing; while inotify makes the pass rare, the locked read is retried on the
// short period, and the new account is read once the lock goes although the file did not
// change again.
TEST_F(FileMonitorTest, LockedDatabaseIsRetriedSoonAndKeepsTheAccountUntilTheLockGoes) {
    env.config().databaseBusyTimeout = 20ms;
    env.config().fileMonitorPeriod = 20ms;
    env.config().fileMonitorWatchedPeriod = std::chrono::hours(1);
    writeDatabase(dbFile(), kSignedInRows);
    FileMonitor monitor(loop, account, dbDir());
    ASSERT_TRUE(monitor.start());
    ASSERT_EQ(openid(), "oid-1");
    const int started = changes();

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN EXCLUSIVE; UPDATE User SET openid = 'oid-2', token = 'tok-2';"
                           "UPDATE SoftwareSet SET openid = 'oid-2' WHERE openid = 'oid-1'; COMMIT; BEGIN EXCLUSIVE;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(events->waitFor("AccountChangeEvent", started + 1, 10s));  // noticed, not readable yet
    EXPECT_EQ(monitor.state(), DatabaseState::Busy);
    EXPECT_EQ(dataInstance().get().token, "tok-SECRET-1");
    EXPECT_EQ(sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    ASSERT_TRUE(events->waitFor("AccountChangeEvent", started + 2, 10s));
    EXPECT_EQ(dataInstance().get().token, "tok-2");
    EXPECT_EQ(dataInstance().get().configDir, "/cfg/one");
    monitor.stop();
    EXPECT_EQ(occurrences(todaysLog(), "is locked by another writer"), 1);
}

}  // namespace
}  // namespace kesu::test
