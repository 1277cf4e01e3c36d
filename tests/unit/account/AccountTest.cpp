// The account from real Config.db files written through SQLite in a hermetic home: reading
// it, the history file and the PC suite's device id, and the database monitor against the
// real event bus with a UDP catcher in place of the local push client. Sign-in, sign-out and
// the start with an account are followed from outside by the end-to-end lab; here the bad
// and locked files it cannot make.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "account/DataGet.h"
#include "account/FileMonitor.h"
#include "core/Log.h"
#include "unit/UnitSupport.h"

namespace kesu::test {
namespace {

using namespace std::chrono_literals;

// The PC suite's two tables, and the User table alone.
const std::string kUserTable = "CREATE TABLE User (openid TEXT, phone TEXT, token TEXT);";
const std::string kTables =
    kUserTable + "CREATE TABLE SoftwareSet (openid TEXT, configDir TEXT, storageDir TEXT);";

// One signed-in account; its directories are the second SoftwareSet row, not the last one.
const std::string kSignedInRows =
    "INSERT INTO User VALUES ('oid-1', '13812345678', 'tok-SECRET-1');"
    "INSERT INTO SoftwareSet VALUES ('oid-other', '/cfg/other', '/store/other');"
    "INSERT INTO SoftwareSet VALUES ('oid-1', '/cfg/one', '/store/one');";

class AccountFixture : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dbDir()); }

    std::string dbDir() const { return env.home() + "/Library/Application Support/pcsuite/DataBase"; }
    std::string dbFile() const { return dbDir() + "/Config.db"; }
    // Writes a file below the PC suite's support folder.
    void writeSupportFile(const std::string& name, const std::string& content) {
        env.dir().write("home/Library/Application Support/pcsuite/" + name, content);
    }

    // Creates the file anew with both tables, then runs `rows` (INSERT statements).
    static void writeDatabase(const std::string& path, const std::string& rows) { writeDatabaseScript(path, kTables + rows); }
    // Creates the file anew and runs `script` on it.
    static void writeDatabaseScript(const std::string& path, const std::string& script) {
        std::filesystem::remove(path);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    HermeticEnv env;
};

using DataGetTest = AccountFixture;

// Files read one after the other: the row of this account gives the directories (not the
// last row), the phone is masked, an open id is matched literally, a file that cannot be read
// keeps the previous account, and neither token nor phone reaches the log.
TEST_F(DataGetTest, AccountRowsAreReadWithoutLoggingTheToken) {
    env.config().databaseBusyTimeout = 0ms;
    const std::string elsewhere = "INSERT INTO SoftwareSet VALUES ('someone-else', '/cfg/else', '/store/else');";
    const struct {
        std::string script;
        std::string openid, phone, token, configDir;
        bool damaged = false;  // the User table's rows (page 2: the first table made) overwritten
    } steps[] = {
        {kTables + kSignedInRows, "oid-1", "138****678", "tok-SECRET-1", "/cfg/one"},
        // An empty User table signs out but keeps the directories.
        {kTables + "INSERT INTO SoftwareSet VALUES ('oid-1', '/cfg/new', '/store/new');", "", "", "", "/cfg/one"},
        // The last row wins; a short phone stays unmasked.
        {kTables + "INSERT INTO User VALUES ('oid-a', '13800000001', 'tok-a'); INSERT INTO User VALUES ('oid-b', '123456', 'tok-b');",
         "oid-b", "123456", "tok-b", "/cfg/one"},
        // A NULL phone leaves the phone alone, a NULL token or open id reads as "".
        {kTables + "INSERT INTO User VALUES ('oid-c', NULL, NULL);", "oid-c", "123456", "", "/cfg/one"},
        {kTables + "INSERT INTO User VALUES (NULL, '13800000002', 'tok-d'); INSERT INTO SoftwareSet VALUES (NULL, NULL, NULL);",
         "", "138****002", "tok-d", "/cfg/one"},
        // Quotes are matched literally; an open id shaped like SQL selects nothing, so another
        // account's row does not leak in.
        {kTables + "INSERT INTO User VALUES ('o''brien\"x', '13812345678', 't');" + elsewhere +
             "INSERT INTO SoftwareSet VALUES ('o''brien\"x', '/cfg/ob', '/store/ob');",
         "o'brien\"x", "138****678", "t", "/cfg/ob"},
        {kTables + "INSERT INTO User VALUES ('x'' OR ''1''=''1', '13812345678', 't');" + elsewhere, "x' OR '1'='1",
         "138****678", "t", "/cfg/ob"},
        // Unreadable rows under a sound schema are not "no rows": nothing changes.
        {"PRAGMA page_size = 4096;" + kUserTable + "INSERT INTO User VALUES ('oid-x', '13800000009', 'tok-x');",
         "x' OR '1'='1", "138****678", "t", "/cfg/ob", true},
        // Without the SoftwareSet table the account is read, the directories are not.
        {kUserTable + "INSERT INTO User VALUES ('oid-1', '13812345678', 'tok-SECRET-1');", "oid-1", "138****678",
         "tok-SECRET-1", "/cfg/ob"},
    };
    DatabaseReadResult last;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.script);
        writeDatabaseScript(dbFile(), step.script);
        if (step.damaged)
            std::fstream(dbFile(), std::ios::in | std::ios::out | std::ios::binary).seekp(4096) << std::string(4096, '\xA5');
        last = dataBaseRead(dbDir(), env.account(), env.config().databaseBusyTimeout);
        const databaseParam p = env.account().get();
        EXPECT_EQ(p.openid, step.openid);
        EXPECT_EQ(p.Phone, step.phone);
        EXPECT_EQ(p.token, step.token);
        EXPECT_EQ(p.configDir, step.configDir);
    }
    EXPECT_FALSE(last.softwareSetRead);
    // A missing file: the read fails and, being read-only, creates nothing.
    dataBaseRead(env.dir().str(), env.account(), env.config().databaseBusyTimeout);
    EXPECT_FALSE(std::filesystem::exists(env.dir().str() + "/Config.db"));
    EXPECT_EQ(env.account().get().openid, "oid-1");
    for (const char* secret : {"tok-SECRET-1", "13812345678"}) EXPECT_EQ(todaysLog().find(secret), std::string::npos);
}

TEST(AccountText, OnlyUsableTextReachesTheRecord) {
    using T = ColumnValue::Type;
    const std::string longest(kMaxAccountValueBytes, 'a');
    for (const auto& [value, expected] : std::vector<std::pair<ColumnValue, std::optional<std::string>>>{
             {{T::Null, ""}, std::nullopt},       {{T::Integer, "12345"}, "12345"},
             {{T::Float, "2.5"}, "2.5"},          {{T::Text, "o\xC3\xA9id"}, "o\xC3\xA9id"},
             {{T::Blob, "oid-b"}, "oid-b"},       {{T::Blob, "\xFF\xFE"}, ""},
             {{T::Text, std::string("a\0b", 3)}, ""}, {{T::Text, longest}, longest},
             {{T::Text, longest + "a"}, ""}})
        EXPECT_EQ(accountText(value), expected) << value.bytes.substr(0, 16);
}

TEST_F(DataGetTest, ReadersNeverSeeAnOpenIdWithAnotherAccountsToken) {
    env.config().databaseBusyTimeout = 0ms;
    const std::string dirs[] = {env.dir().str() + "/aaaa", env.dir().str() + "/bbbb"};
    for (const std::string id : {"aaaa", "bbbb"}) {
        std::filesystem::create_directories(env.dir().str() + "/" + id);
        writeDatabase(env.dir().str() + "/" + id + "/Config.db",
                      "INSERT INTO User VALUES ('" + id + "', '11111111111', 'token-" + id + "');");
    }
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        while (!done.load()) {
            const databaseParam p = env.account().get();
            if (!p.openid.empty() && p.token != "token-" + p.openid) ++mismatches;
        }
    });
    for (int i = 0; i < 100; ++i) dataBaseRead(dirs[i % 2], env.account(), env.config().databaseBusyTimeout);
    done = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// The PC suite's answer itself is followed by the end-to-end lab; here the fall-backs.
TEST_F(DataGetTest, HistoryFileAndDeviceIdSurviveBadInput) {
    env.account().update([](databaseParam& p) { p.historyPhoneId = "old-phone", p.historyPadId = "old-pad"; });
    updateHistoryDevice(env.account());  // missing file
    writeSupportFile("historyPhone.json", "{\"last_time_phone\": {\"bl");
    updateHistoryDevice(env.account());  // half-written
    EXPECT_EQ(env.account().get().historyPhoneId + env.account().get().historyPadId, "old-phoneold-pad");
    writeSupportFile("historyPhone.json", R"({"last_time_phone": {"bleId": "AA:BB"}, "last_time_pad": {"bleId": 7}})");
    updateHistoryDevice(env.account());
    EXPECT_EQ(env.account().get().historyPhoneId, "AA:BB");
    EXPECT_EQ(env.account().get().historyPadId, "");

    StubPcSuite pcsuite;
    pcsuite.pointPcsuiteHere(env.config());
    // A numeric id is no id: config.json's, and the service's own version; refused, and
    // config.json has no id: empty.
    for (const auto& [answer, file, id] :
         {std::tuple{R"({"code": "000000", "data": {"deviceId": 12345}})", R"({"newDeviceId": "file-id"})", "file-id"},
          {R"({"code": "000001"})", R"({"other": 1})", ""}}) {
        pcsuite.setAnswer("/pcDeviceInfo", {200, answer});
        writeSupportFile("config.json", file);
        env.account().update([](databaseParam& p) { p.pcDeviceId = "", p.version = ""; });
        EXPECT_EQ(test::awaitHere(getPcsuiteDeviceInfoAsync(env.config(), env.account())), id);
        EXPECT_EQ(env.account().get().version, Log::versionCode) << answer;
    }
}

class FileMonitorTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        loop.start();
        env.config().pushClientUdpPort = pushClient.port();
        bus.addObserver(events);
    }
    void TearDown() override { loop.stop(); }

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
    // A datagram already queued (loopback delivers during the send), if any.
    std::optional<std::string> sent() { return pushClient.receive(0ms); }

    EventLoop loop;
    EventPublisher bus;
    AccountService account{env.account(), bus, env.config()};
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
    FileMonitor monitor(loop, account, dbDir(), env.config());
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
        EXPECT_EQ(env.account().get().openid, c.openid);
        EXPECT_EQ(changes(), before + c.published);
        EXPECT_EQ(sent().has_value(), c.published && !c.openid.empty());
        const std::size_t logSize = todaysLog().size();
        monitor.runPass();  // unchanged: nothing
        EXPECT_EQ(todaysLog().size(), logSize);
        EXPECT_EQ(changes(), before + c.published);

        write(kSignedInRows, stamp);  // another file (or one back after a loss) with the last time
        monitor.runPass();
        EXPECT_EQ(monitor.state(), DatabaseState::Good);
        EXPECT_EQ(env.account().get().configDir, "/cfg/one");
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
    FileMonitor monitor(loop, account, dbDir(), env.config());
    ASSERT_TRUE(monitor.start());
    ASSERT_EQ(env.account().get().openid, "oid-1");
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
    EXPECT_EQ(env.account().get().token, "tok-SECRET-1");
    EXPECT_EQ(sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    ASSERT_TRUE(events->waitFor("AccountChangeEvent", started + 2, 10s));
    EXPECT_EQ(env.account().get().token, "tok-2");
    EXPECT_EQ(env.account().get().configDir, "/cfg/one");
    monitor.stop();
    EXPECT_EQ(occurrences(todaysLog(), "is locked by another writer"), 1);
}

}  // namespace
}  // namespace kesu::test
