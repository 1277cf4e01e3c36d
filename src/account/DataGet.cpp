// Reading the PC suite's account database and JSON files into the shared account record.
#include "account/DataGet.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "account/DataInstance.h"
#include "core/Config.h"
#include "core/Json.h"
#include "core/Text.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/WallClock.h"
#include "pcsuite/PcsuiteRequest.h"

namespace kesu {

namespace {

// Whether the process runs in a sandbox container. There is no such container on Linux;
// the container rule of getSanboxPth stays for a platform that has one.
constexpr bool kRunsSandboxed = false;

// Columns are read by position, since AccountRows::add takes columns 0, 1 and 2, so both
// statements keep openid first and the token or storageDir third.
const std::string kUserStatement = "SELECT openid, phone, token FROM User;";
// The open id goes in as a bound parameter, never spliced into the text.
const std::string kSoftwareSetStatement =
    "SELECT openid,configDir,storageDir FROM SoftwareSet WHERE openid = ?;";

// A read of a damaged file is cut off after this long beyond the busy wait.
constexpr std::chrono::seconds kMaxReadWork{5};
// No single value SQLite hands us may be larger (a bigger one fails the read).
constexpr int kMaxSqliteValueBytes = 1 << 20;

// The PC suite's folder below the Library base from getSanboxPth, ending in a slash so file names
// can be appended directly.
std::string pcsuiteSupportDir() {
    std::string base;
    getSanboxPth(base);
    return base + "Application Support/pcsuite/";
}

// Copies one column into an owned ColumnValue before the next step can invalidate SQLite's buffer;
// a NULL column returns the default value with no bytes.
ColumnValue columnValue(sqlite3_stmt* stmt, int column) {
    ColumnValue value;
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_NULL: return value;
        case SQLITE_INTEGER: value.type = ColumnValue::Type::Integer; break;
        case SQLITE_FLOAT: value.type = ColumnValue::Type::Float; break;
        case SQLITE_BLOB: value.type = ColumnValue::Type::Blob; break;
        default: value.type = ColumnValue::Type::Text; break;
    }
    // Integer and float columns are fetched as text, so SQLite converts them; sqlite3_column_bytes
    // is called after the fetch so it reports the size of that converted form.
    const void* data = value.type == ColumnValue::Type::Blob ? sqlite3_column_blob(stmt, column)
                                                             : static_cast<const void*>(sqlite3_column_text(stmt, column));
    const int size = sqlite3_column_bytes(stmt, column);
    if (data != nullptr && size > 0) value.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
    return value;
}

// Closes the statement and the connection whatever way a read ends.
struct StatementGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StatementGuard() { sqlite3_finalize(stmt); }
};
struct ConnectionGuard {
    sqlite3* db = nullptr;
    ~ConnectionGuard() { sqlite3_close(db); }
};

// Runs one statement and folds its rows; SQLITE_OK, or the code it failed with (and `error`).
int runStatement(sqlite3* db, const std::string& statementText, const std::string& boundValue, AccountRows& rows,
                 std::string& error) {
    StatementGuard statement;
    int rc = sqlite3_prepare_v2(db, statementText.c_str(), -1, &statement.stmt, nullptr);
    // Only the SoftwareSet statement has a placeholder; the value goes in as ?1, and
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    if (rc == SQLITE_OK && sqlite3_bind_parameter_count(statement.stmt) > 0)
        rc = sqlite3_bind_text(statement.stmt, 1, boundValue.data(), static_cast<int>(boundValue.size()),
                               SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW)
            rows.add(columnValue(statement.stmt, 0), columnValue(statement.stmt, 1), columnValue(statement.stmt, 2));
        // SQLITE_DONE means every row was read; any other code, including SQLITE_INTERRUPT from
        // the deadline handler, falls through to the error path.
        if (rc == SQLITE_DONE) return SQLITE_OK;
    }
    error = sqlite3_errmsg(db);
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
}

// Extended result codes keep the primary code in their low byte, so codes such as
// SQLITE_BUSY_SNAPSHOT also count as lock conflicts here.
bool isLockCode(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

}  // namespace

// Splitting on '/' makes parts[0] empty for an absolute path: /Users/ab/Library/Containers/x gives
// "", Users, ab, Library, … and the result /Users/ab/Library/, while /home/ab has three parts and
// gives nullopt.
std::optional<std::string> containerLibraryBase(const std::string& home) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = home.find('/', start);
        parts.push_back(home.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() < 4) return std::nullopt;
    return "/" + parts[1] + "/" + parts[2] + "/" + parts[3] + "/";
}

// While kRunsSandboxed is false the container branch is skipped, so the base is home + "/Library/"
// and the result is false.
bool getSanboxPth(std::string& HomePathsand) {
    const std::string home = homeDirectory();
    if (kRunsSandboxed && home.find("Containers") != std::string::npos) {
        if (auto base = containerLibraryBase(home)) {
            HomePathsand = *base;
            return true;
        }
    }
    HomePathsand = home + "/Library/";
    return false;
}

void FilePathget(std::string& fileStringPath) {
    std::string base;
    const bool sandboxed = getSanboxPth(base);
    fileStringPath = base + "Application Support/pcsuite/DataBase";
    Log::mPrintlog(std::string("[Sandbox]Service is in sandbox? ") + (sandboxed ? "true" : "false"));
}

std::string pcsuiteConfigFilePath() { return pcsuiteSupportDir() + "config.json"; }

std::string historyPhoneFilePath() { return pcsuiteSupportDir() + "historyPhone.json"; }

// There are three outcomes: nullopt for SQL NULL, an empty string for a value that is too long,
// holds a NUL byte or is not valid UTF-8, and otherwise the bytes unchanged. A NULL can therefore
// leave a field as it was, while a rejected value clears it.
std::optional<std::string> accountText(const ColumnValue& value) {
    if (value.type == ColumnValue::Type::Null) return std::nullopt;
    if (value.bytes.size() > kMaxAccountValueBytes || value.bytes.find('\0') != std::string::npos ||
        !text::isValidUtf8(value.bytes))
        return std::string();
    return value.bytes;
}

void AccountRows::add(const ColumnValue& first, const ColumnValue& second, const ColumnValue& third) {
    anyRow_ = true;
    first_ = accountText(first).value_or("");
    third_ = accountText(third).value_or("");
    // The User table's second column is the phone: a NULL phone leaves phone_ untouched, while a
    // rejected one still replaces it, masked.
    if (!userTable_) second_ = accountText(second).value_or("");
    else if (auto phone = accountText(second)) phone_ = text::paramAddMask(*phone);
}

// User rows replace the account fields, with the phone replaced only when a non-NULL phone was
// read, and no User row at all signs the account out; SoftwareSet with no row changes nothing.
void AccountRows::applyTo(databaseParam& p) const {
    if (userTable_) {
        if (anyRow_) {
            p.openid = first_;
            p.token = third_;
            if (phone_) p.Phone = *phone_;
            noteSignedIn(p);
        } else {
            // Nobody is signed in.
            p.openid.clear();
            p.Phone.clear();
            p.token.clear();
        }
    } else if (anyRow_) {
        p.openid = first_;
        p.configDir = second_;
        p.storageDir = third_;
    }
}

// Unparsable text gives an empty id, which the caller logs as a failed retrieval.
std::string deviceIdFromConfigText(std::string_view text) {
    const auto parsed = json::parse(text);
    return parsed ? json::str(*parsed, "newDeviceId") : std::string();
}

// Returns nullopt only when the text is not JSON; each id comes from the bleId of its own object.
std::optional<std::pair<std::string, std::string>> historyIdsFromText(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return std::make_pair(json::str(json::object(*parsed, "last_time_phone"), "bleId"),
                          json::str(json::object(*parsed, "last_time_pad"), "bleId"));
}

DatabaseReadResult readAccountDatabase(const std::string& filePath, SharedDatabaseParam& record,
                                       std::chrono::milliseconds busyTimeout) {
    const std::string path = filePath + "/Config.db";
    DatabaseReadResult result;
    std::error_code ec;
    // Missing is reported only when the check itself succeeded; if exists() fails with an error,
    // the open is still tried and reports its own code.
    if (!std::filesystem::exists(path, ec) && !ec) {
        result.state = DatabaseState::Missing;
        // A missing file counts as an open failure, so logDatabaseRead logs it with the
        // SQLITE_CANTOPEN code.
        result.openFailed = true;
        result.detail = std::to_string(SQLITE_CANTOPEN);
        return result;
    }
    ConnectionGuard connection;
    // Read-only: a missing file must not be created in the PC suite's folder.
    const int openRc = sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READONLY, nullptr);
    if (openRc != SQLITE_OK) {
        result.openFailed = true;
        result.detail = std::to_string(openRc);
        return result;
    }
    // Wait a moment for a writer of the PC suite instead of failing at once, but never let a
    // damaged file keep this thread (or its memory) for long.
    sqlite3_busy_timeout(connection.db, static_cast<int>(busyTimeout.count()));
    // Caps any single string or blob at kMaxSqliteValueBytes, so an oversized value fails the
    // statement instead of being copied.
    sqlite3_limit(connection.db, SQLITE_LIMIT_LENGTH, kMaxSqliteValueBytes);
    auto deadline = std::chrono::steady_clock::now() + busyTimeout + kMaxReadWork;
    // SQLite calls the handler about every 1000 virtual machine instructions, and a nonzero return
    // interrupts the statement; with a 2000 ms busy timeout, the read is cut off 7 s after this
    // point.
    sqlite3_progress_handler(
        connection.db, 1000,
        [](void* end) -> int {
            return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(end);
        },
        &deadline);

    // One read transaction: the account and its directories come from the same state of the
    // file, and a writer cannot slip in between the two statements.
    std::string error;
    // If BEGIN fails, its error text is taken here, since runStatement never runs.
    int rc = sqlite3_exec(connection.db, "BEGIN;", nullptr, nullptr, nullptr);
    AccountRows user(true);
    if (rc == SQLITE_OK) rc = runStatement(connection.db, kUserStatement, {}, user, error);
    else error = sqlite3_errmsg(connection.db);
    if (rc != SQLITE_OK) {
        // A lock conflict is kept apart as Busy; anything else, including the deadline interrupt,
        // is Unreadable. The record is left unchanged on either.
        result.state = isLockCode(rc) ? DatabaseState::Busy : DatabaseState::Unreadable;
        result.failedTable = "User";
        result.detail = error;
        return result;
    }
    // User rows go into a copy first only to learn which openid the SoftwareSet query must match;
    // with no User row, that openid is empty.
    databaseParam next = record.get();
    user.applyTo(next);
    AccountRows softwareSet(false);
    // A SoftwareSet failure does not fail the read: the state still ends Good, with the failed
    // table and error kept for the log.
    result.softwareSetRead = runStatement(connection.db, kSoftwareSetStatement, next.openid, softwareSet, error) == SQLITE_OK;
    if (!result.softwareSetRead) {
        result.failedTable = "SoftwareSet";
        result.detail = error;
    }
    sqlite3_exec(connection.db, "COMMIT;", nullptr, nullptr, nullptr);

    // Both tables are applied in one update to the current record, not to `next`, so fields
    // changed since the copy was taken stay unless these rows replace them.
    record.update([&](databaseParam& p) {
        user.applyTo(p);
        if (result.softwareSetRead) softwareSet.applyTo(p);
    });
    result.state = DatabaseState::Good;
    return result;
}

void logDatabaseRead(const DatabaseReadResult& result, const SharedDatabaseParam& record) {
    // Logs one line for an open failure (Missing included); otherwise the success line, the failed
    // table if any, and notifySSDP only for a Good read.
    if (result.openFailed) {
        Log::mPrintlog("[dataBaseRead] Database file Config.db open failed due to : " + result.detail +
                         " current time is: " + WallClock::system().getNowTime());
        return;
    }
    Log::mPrintlog("[dataBaseRead]  DataBase file Config.db open success");
    if (!result.failedTable.empty()) {
        Log::mPrintlog("[readDatabase] read database Table " + result.failedTable + " failed");
        Log::mPrintlog("[readDatabase] SQLite says: " + result.detail);
    }
    if (result.state == DatabaseState::Good) notifySSDP(result.softwareSetRead, record);
}

DatabaseReadResult dataBaseRead(const std::string& filePath, SharedDatabaseParam& record,
                                std::chrono::milliseconds busyTimeout) {
    const DatabaseReadResult result = readAccountDatabase(filePath, record, busyTimeout);
    logDatabaseRead(result, record);
    return result;
}

bool notifySSDP(bool retDBRead, const SharedDatabaseParam& record) {
    if (retDBRead) {
        const databaseParam p = record.get();
        Log::mPrintlog("[notifySSDP] notifySSDP- Currently data param is openid: " + p.openid + " \r phone: " +
                         p.Phone + " \r ConfigDir: " + p.configDir + " \r StorageDir: " + p.storageDir);
    }
    return retDBRead;
}

namespace {

// Takes the PC suite's device information when it gave one, else config.json's id.
std::string applyPcsuiteDeviceInfo(const std::optional<Json>& answer, SharedDatabaseParam& record) {
    // Any non-empty answer replaces both the id and the version with what its data object holds.
    if (answer && !answer->empty()) {
        const Json data = json::object(*answer, "data");
        const std::string deviceId = json::str(data, "deviceId");
        const std::string version = json::str(data, "version");
        record.update([&](databaseParam& p) {
            p.pcDeviceId = deviceId;
            p.version = version;
        });
        Log::mPrintlog("[getPcsuiteDeviceId] Request pcsuite id: " + deviceId + ", version: " + version);
    }
    // Runs whether or not the PC suite answered, so an empty version falls back to
    // Log::versionCode.
    record.update([](databaseParam& p) {
        if (p.version.empty()) p.version = Log::versionCode;
    });
    // config.json is read only when the PC suite gave no id; its newDeviceId replaces the empty
    // one, and an empty result is logged but still returned.
    if (record.get(&databaseParam::pcDeviceId).empty()) {
        const std::string path = pcsuiteConfigFilePath();
        Log::mPrintlog("[getPcsuiteDeviceInfo] Read file path is: " + path);
        std::string content;
        Files::readFile(path, content);
        if (!content.empty()) record.set(&databaseParam::pcDeviceId, deviceIdFromConfigText(content));
        if (record.get(&databaseParam::pcDeviceId).empty())
            Log::mPrintlog("[getPcsuiteDeviceId] Device ID retrieval failed.");
    }
    return record.get(&databaseParam::pcDeviceId);
}

}  // namespace

// The record is touched only after the awaited request completes.
boost::asio::awaitable<std::string> getPcsuiteDeviceInfoAsync(const Config& config, SharedDatabaseParam& record) {
    const std::optional<Json> answer = co_await PcsuiteRequest::getPcDeviceInfoAsync(config);
    co_return applyPcsuiteDeviceInfo(answer, record);
}


void updateHistoryDevice(SharedDatabaseParam& record) {
    const std::string path = historyPhoneFilePath();
    Log::mPrintlog("[updateHistoryDevice] Read file path is: " + path);
    std::string content;
    Files::readFile(path, content);
    if (content.empty()) return;
    const auto ids = historyIdsFromText(content);
    if (!ids) {
        // A half-written file says nothing about the last devices: keep what we know.
        Log::mPrintlog("[updateHistoryDevice] history file is not valid JSON, ids kept");
        return;
    }
    const std::string& phoneId = ids->first;
    const std::string& padId = ids->second;
    // Valid JSON replaces both ids together, each from its own object.
    record.update([&](databaseParam& p) {
        p.historyPhoneId = phoneId;
        p.historyPadId = padId;
    });
    Log::mPrintlog("[updateHistoryDevice] historyPhoneId: " + phoneId + ", historyPadId: " + padId + " ");
}

}  // namespace kesu
