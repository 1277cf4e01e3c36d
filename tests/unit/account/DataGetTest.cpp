// Reading the account from real Config.db files, the history file and the PC suite's device id.
#include "account/DataGet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/Await.h"
#include "support/StubPcSuite.h"
#include "unit/account/AccountFixture.h"
#include "core/Log.h"

namespace kesu::test {
namespace {

using DataGetTest = AccountFixture;

// Files read one after the other: the row of this account gives the directories (not the
// last row), the phone is masked, an open id is matched literally, a file that cannot be read
// keeps the previous account, and neither token nor phone reaches the log.
TEST_F(DataGetTest, AccountRowsAreReadWithoutLoggingTheToken) {
    env.config().databaseBusyTimeout = std::chrono::milliseconds(0);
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
    for (const auto& step : steps) {
        SCOPED_TRACE(step.script);
        writeDatabaseScript(dbFile(), step.script);
        if (step.damaged)
            std::fstream(dbFile(), std::ios::in | std::ios::out | std::ios::binary).seekp(4096) << std::string(4096, '\xA5');
        dataBaseRead(dbDir());
        const databaseParam p = dataInstance().get();
        EXPECT_EQ(p.openid, step.openid);
        EXPECT_EQ(p.Phone, step.phone);
        EXPECT_EQ(p.token, step.token);
        EXPECT_EQ(p.configDir, step.configDir);
    }
    EXPECT_FALSE(retGet());
    // A missing file: the read fails and, being read-only, creates nothing.
    dataBaseRead(env.dir().str());
    EXPECT_FALSE(std::filesystem::exists(env.dir().str() + "/Config.db"));
    EXPECT_EQ(dataInstance().get().openid, "oid-1");
    EXPECT_EQ(todaysLog().find("tok-SECRET-1"), std::string::npos);
    EXPECT_EQ(todaysLog().find("13812345678"), std::string::npos);
}

TEST(AccountText, OnlyUsableTextReachesTheRecord) {
    using T = ColumnValue::Type;
    const std::string longest(kMaxAccountValueBytes, 'a');
    const struct {
        ColumnValue value;
        std::optional<std::string> expected;
    } cases[] = {
        {{T::Null, ""}, std::nullopt},       {{T::Integer, "12345"}, "12345"},
        {{T::Float, "2.5"}, "2.5"},          {{T::Text, "o\xC3\xA9id"}, "o\xC3\xA9id"},
        {{T::Blob, "oid-b"}, "oid-b"},       {{T::Blob, "\xFF\xFE"}, ""},
        {{T::Text, std::string("a\0b", 3)}, ""}, {{T::Text, longest}, longest},
        {{T::Text, longest + "a"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(accountText(c.value), c.expected) << c.value.bytes.substr(0, 16);
}

TEST_F(DataGetTest, ReadersNeverSeeAnOpenIdWithAnotherAccountsToken) {
    env.config().databaseBusyTimeout = std::chrono::milliseconds(0);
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
            const databaseParam p = dataInstance().get();
            if (!p.openid.empty() && p.token != "token-" + p.openid) ++mismatches;
        }
    });
    for (int i = 0; i < 100; ++i) dataBaseRead(dirs[i % 2]);
    done = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// The PC suite's answer itself is followed by the end-to-end lab; here the fall-backs.
TEST_F(DataGetTest, HistoryFileAndDeviceIdSurviveBadInput) {
    dataInstance().update([](databaseParam& p) { p.historyPhoneId = "old-phone", p.historyPadId = "old-pad"; });
    updateHistoryDevice();  // missing file
    writeSupportFile("historyPhone.json", "{\"last_time_phone\": {\"bl");
    updateHistoryDevice();  // half-written
    EXPECT_EQ(dataInstance().get().historyPhoneId + dataInstance().get().historyPadId, "old-phoneold-pad");
    writeSupportFile("historyPhone.json", R"({"last_time_phone": {"bleId": "AA:BB"}, "last_time_pad": {"bleId": 7}})");
    updateHistoryDevice();
    EXPECT_EQ(dataInstance().get().historyPhoneId, "AA:BB");
    EXPECT_EQ(dataInstance().get().historyPadId, "");

    StubPcSuite pcsuite;
    pcsuite.pointPcsuiteHere(env.config());
    env.config().httpRequestTimeout = std::chrono::milliseconds(5000);
    // A numeric id is no id: config.json's, and the service's own version; refused, and
    // config.json has no id: empty.
    for (const auto& [answer, file, id] :
         {std::tuple{R"({"code": "000000", "data": {"deviceId": 12345}})", R"({"newDeviceId": "file-id"})", "file-id"},
          {R"({"code": "000001"})", R"({"other": 1})", ""}}) {
        pcsuite.setAnswer("/pcDeviceInfo", {200, answer});
        writeSupportFile("config.json", file);
        dataInstance().update([](databaseParam& p) { p.pcDeviceId = "", p.version = ""; });
        EXPECT_EQ(test::awaitHere(getPcsuiteDeviceInfoAsync()), id);
        EXPECT_EQ(dataInstance().get().version, Log::versionCode) << answer;
    }
}

}  // namespace
}  // namespace kesu::test
