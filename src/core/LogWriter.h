// The writer behind Log::mPrintlog. Each line, "[yyyy-MM-dd HH:mm:ss.SSS][logLoop] message\n" in
// local time, is formatted into one reused buffer and handed to the kernel with one write(2) to
// standard output and one to the day's file before the call returns; nothing stays buffered
// in the process. The local date and time of the second and the day file's path are kept
// and worked out again only when the second, the GMT day or HOME changes.
//
// The file is the one named by the GMT date of each line, opened for appending; the first
// line after 00:00 GMT switches to the next day's file. A day's file takes no line that
// would make it larger than the size limit: the first such line is replaced by the cap notice
// (which standard output gets too), and later lines of that day are not written to the file.
// The size is counted from the file's size when it is opened, so a restart on the same day
// keeps the cap.
//
// The service has one (Log's); a test of the writer's rules makes its own. Any thread.
#pragma once

#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/WallClock.h"

namespace kesu {

class LogWriter {
public:
    // Lines are stamped with `clock`'s time (the clock outlives the writer); a day's file
    // takes at most `fileLimit` bytes.
    LogWriter(const WallClock& clock, std::uintmax_t fileLimit) : clock_(clock), limit_(fileLimit) {}
    ~LogWriter() { close(); }
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void print(std::string_view message);
    // The largest size of a day's file from the next line on.
    void setFileLimit(std::uintmax_t bytes);
    // Closes the day's file (the next line opens it again).
    void closeLog();

private:
    void format(WallClock::Clock::time_point at, std::string_view message);
    bool toDayFile(WallClock::Clock::time_point at);
    void close();

    const WallClock& clock_;
    std::mutex printLock_;  // one message at a time, on both outputs
    std::string line_;      // the line being written
    long long stampSecond_ = LLONG_MIN;
    char stamp_[32] = {};  // "[yyyy-MM-dd HH:mm:ss." of stampSecond_, local time
    long long pathDay_ = LLONG_MIN;  // path_ is the file of this GMT day below pathHome_
    std::string pathHome_;
    std::string path_;
    int fd_ = -1;
    std::string openPath_;
    std::string failedPath_;              // the file that last failed to open ...
    long long failedSecond_ = LLONG_MIN;  // ... and in which second
    std::uintmax_t size_ = 0;             // bytes in the open file
    bool capped_ = false;                 // the open file takes no more lines
    std::uintmax_t limit_;                // the largest size of a day's file
};

}  // namespace kesu
