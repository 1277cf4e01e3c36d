// Logging, log-file housekeeping and the version file.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <nlohmann/json.hpp>

#include "core/Config.h"
#include "core/TimeUtil.h"
#include "core/Log.h"
#include "core/LogWriter.h"

namespace kesu {

const std::string Log::versionCode = KESU_VERSION;

namespace fs = std::filesystem;

std::string rawValue(submoduleName) { return "/KesuConnService_log/KesuConnService_"; }

namespace {

constexpr std::string_view kLinePrefixEnd = "][logLoop] ";
constexpr std::size_t kKeptLineBytes = 64 * 1024;
constexpr char kCapNoticeStart[] = "[log] daily log file reached its size limit of ";
constexpr char kCapNoticeEnd[] = " bytes; further lines go to standard output only until the next day's file";

// The line that closes a day's file once it has reached its size limit.
std::string capNoticeText(std::uintmax_t limit) { return kCapNoticeStart + std::to_string(limit) + kCapNoticeEnd; }

// Writes all of `bytes` to `fd`: short writes continue, EINTR retries, and a non-blocking
// descriptor that is full is waited on for at most a second. False when the bytes did not
// all go.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 1000) <= 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

// True when the file's last line is the cap notice: a file capped by an earlier run of the
// service on the same day takes no more lines even if the notice left it below the limit.
bool endsWithCapNotice(int fd, std::uintmax_t size) {
    constexpr std::uintmax_t kTail = 512;  // more than one notice line
    const std::uintmax_t take = size < kTail ? size : kTail;
    char buffer[kTail];
    if (take == 0 || ::pread(fd, buffer, take, static_cast<off_t>(size - take)) != static_cast<ssize_t>(take))
        return false;
    const std::string_view tail(buffer, take);
    const std::string_view end = std::string_view(kCapNoticeEnd);
    if (tail.size() < end.size() + 1 || tail.back() != '\n' ||
        tail.substr(tail.size() - 1 - end.size(), end.size()) != end)
        return false;
    const auto lineStart = tail.rfind('\n', tail.size() - 2);
    const std::string_view lastLine = tail.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1);
    return lastLine.find(std::string(kLinePrefixEnd) + kCapNoticeStart) != std::string_view::npos;
}

}  // namespace

void LogWriter::print(std::string_view message) {
    std::lock_guard<std::mutex> lock(printLock_);
    struct Trim {  // a rare long line does not keep its memory
        std::string& line;
        ~Trim() {
            if (line.capacity() > kKeptLineBytes) std::string().swap(line);
        }
    } trim{line_};
    const auto at = clock_.now();
    format(at, message);
    writeAll(STDOUT_FILENO, line_);
    if (!toDayFile(at)) return;
    const std::uintmax_t limit = limit_;
    if (size_ + line_.size() <= limit) {
        if (!writeAll(fd_, line_)) return close();
        size_ += line_.size();
        return;
    }
    // The file has just been capped: standard output learns it too.
    format(at, capNoticeText(limit));
    if (!writeAll(fd_, line_)) return close();
    size_ += line_.size();
    capped_ = true;
    writeAll(STDOUT_FILENO, line_);
}

void LogWriter::setFileLimit(std::uintmax_t bytes) {
    std::lock_guard<std::mutex> lock(printLock_);
    limit_ = bytes;
}

void LogWriter::closeLog() {
    std::lock_guard<std::mutex> lock(printLock_);
    close();
    stampSecond_ = LLONG_MIN;
    pathDay_ = LLONG_MIN;
    failedSecond_ = LLONG_MIN;
    std::fflush(stdout);
}

// line_ = the line of `message` logged at `at`.
void LogWriter::format(WallClock::Clock::time_point at, std::string_view message) {
    const auto second = std::chrono::floor<std::chrono::seconds>(at);
    const long long secs = second.time_since_epoch().count();
    if (secs != stampSecond_) {
        const std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        localtime_r(&t, &tm);
        if (std::strftime(stamp_, sizeof stamp_, "[%Y-%m-%d %H:%M:%S.", &tm) == 0) stamp_[0] = '\0';
        stampSecond_ = secs;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - second).count();
    const char millis[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    line_.clear();
    line_.append(stamp_).append(millis, 3).append(kLinePrefixEnd).append(message).push_back('\n');
}

// Opens the file of the GMT day of `at` unless it is open; false when the line does not
// go to a file (it cannot be opened, or it is capped).
bool LogWriter::toDayFile(WallClock::Clock::time_point at) {
    const long long day = std::chrono::floor<std::chrono::days>(at).time_since_epoch().count();
    const char* home = std::getenv("HOME");
    if (day != pathDay_ || pathHome_ != (home ? home : "")) {
        path_ = Log::logFilePath(at);
        pathDay_ = day;
        pathHome_ = home ? home : "";
    }
    if (path_ != openPath_) {
        // A file that could not be opened is tried again once a second, not on every line.
        const long long second = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
        if (path_ == failedPath_ && second == failedSecond_) return false;
        close();
        std::error_code ec;
        fs::create_directories(fs::path(path_).parent_path(), ec);
        // Read too: a restart looks at the file's last line for the cap notice.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
            close();
            failedPath_ = path_;
            failedSecond_ = second;
            return false;  // the line still reached standard output
        }
        openPath_ = path_;
        size_ = static_cast<std::uintmax_t>(st.st_size);
        capped_ = size_ >= limit_ || endsWithCapNotice(fd_, size_);
    }
    return !capped_;
}

void LogWriter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    openPath_.clear();
    size_ = 0;
    capped_ = false;
}

namespace {

LogWriter& logWriter() {
    // never destroyed: lines may come until exit
    static LogWriter* writer = new LogWriter(WallClock::system(), Config().logFileMaxBytes);
    return *writer;
}

}  // namespace

std::string Log::libraryBase() { return homeDirectory() + "/Library/"; }

std::string Log::logDirectory() {
    return libraryBase() + "Application Support/pcsuite/log" + "/KesuConnService_log";
}

std::string Log::logFilePath(WallClock::Clock::time_point at) {
    return libraryBase() + "Application Support/pcsuite/log" + rawValue(submoduleName::ConnectName) +
           timeutil::formatGmtDate(at) + ".log";
}

void Log::mPrintlog(const std::string& output) {
    try {
        logWriter().print(output);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void Log::closeLog() { logWriter().closeLog(); }

void Log::setFileLimit(std::uintmax_t bytes) { logWriter().setFileLimit(bytes); }

void Log::deleteOldLogFile(WallClock::Clock::time_point now) {
    const std::string dir = logDirectory();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        mPrintlog("get file path error: " + ec.message());
        return;
    }
    const std::string prefix = "KesuConnService_";
    const auto today = timeutil::parseLocalDate(timeutil::formatLocalDate(now)).value_or(now);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const std::string full = dir + "/" + name;
        std::error_code statError;
        if (!fs::exists(full, statError) || fs::is_directory(full, statError)) continue;
        const auto start = name.find(prefix);
        const auto end = name.find(".log");
        if (start == std::string::npos || end == std::string::npos) continue;
        const auto dateStart = start + prefix.size();
        if (end < dateStart) continue;  // ".log" before the prefix ends: no date range
        const auto fileDate = timeutil::parseLocalDate(name.substr(dateStart, end - dateStart)).value_or(now);
        if (timeutil::wholeDays(fileDate, today) <= logTimeOut) continue;
        std::error_code removeError;
        if (fs::remove(full, removeError) && !removeError)
            mPrintlog("[Utils::deleteOldLogFile] " + name + " is time out, success to remove file.");
        else
            mPrintlog("[Utils::deleteOldLogFile] " + name + " is time out, failed to remove file.");
    }
}

void Log::writeConnServiceVersion(const std::string& version, const std::string& versionFile) {
    const std::string path = rootedPath(versionFile);
    const nlohmann::json content = {{"version", version}, {"updateTime", WallClock::system().getNowTime()}};
    const std::string text = content.dump(2);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    if (out) out.flush();
    if (out) {
        mPrintlog("[Utils::writeConnServiceVersion] file is exist and write content is: " + text + " ...");
    } else {
        mPrintlog("[Utils::writeConnServiceVersion] try to write, error is: " +
                  std::string(ec ? ec.message() : std::strerror(errno)) + " ...");
    }
}

}  // namespace kesu
