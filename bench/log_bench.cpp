// One log line against the floor any logger that writes each line through before it returns
// must pay: a raw write(2) of the same bytes to the same two places, measured in the same run.
// Both write to /dev/null as standard output and append to a file in one temporary folder
// (the log's own day file below HOME there); the verdict line holds the log to 3x the raw
// write. With --benchmark_repetitions=N the verdict takes the medians.
//
//   build/bench/log_bench [--benchmark_filter=...] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/WallClock.h"

namespace {

// A line as the discovery code writes it for a new phone: about 100 bytes of message.
const std::string kMessage =
    "[ssdpSocket::insertResponseDevice] Insert ssdp device, deviceId: 5f2c9e7a1d3b, ip: 192.168.1.20";
// What reaches each output for it: "[yyyy-MM-dd HH:mm:ss.SSS][logLoop] " + message + "\n".
const std::string kLine = "[2026-12-04 10:00:00.000][logLoop] " + kMessage + "\n";

std::string scratch;  // the temporary folder; HOME is below it

// Standard output goes to /dev/null while a benchmark runs (and back to the reporter after).
class QuietStdout {
public:
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

bool writeAll(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void BM_Baseline_RawWriteBoth(benchmark::State& state) {
    QuietStdout quiet;
    const std::string path = scratch + "/raw.log";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    for (auto _ : state) {
        if (!writeAll(1, kLine) || !writeAll(file, kLine)) state.SkipWithError("write failed");
    }
    ::close(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_Baseline_RawWriteBoth);

void BM_LogLine(benchmark::State& state) {
    QuietStdout quiet;
    // Each run starts on an empty day file, as the raw write does.
    kesu::Log::closeLog();
    std::filesystem::remove(kesu::Log::logFilePath(kesu::WallClock::system().now()));
    for (auto _ : state) kesu::Log::mPrintlog(kMessage);
    kesu::Log::closeLog();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_LogLine);

// The console table as usual, and each case's time per line kept for the verdict: the
// median when repetitions are asked for, else the one run.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if ((run.run_type == Run::RT_Iteration && run.iterations > 0) ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                nanos[run.run_name.str()] = {run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};  // ns
        ConsoleReporter::ReportRuns(runs);
    }
    struct Time {
        double cpu = 0, wall = 0;
    };
    std::map<std::string, Time> nanos;
};

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/log_bench.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) return 1;
    scratch = dir;
    ::setenv("HOME", (scratch + "/home").c_str(), 1);
    // Every line must reach the file, however long the run.
    kesu::Log::setFileLimit(std::numeric_limits<std::uintmax_t>::max());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch);

    const auto raw = reporter.nanos.find("BM_Baseline_RawWriteBoth");
    const auto log = reporter.nanos.find("BM_LogLine");
    if (raw == reporter.nanos.end() || log == reporter.nanos.end() || raw->second.cpu <= 0) return 0;
    // The verdict goes by CPU time (the thread's own, system calls included), which other
    // work on the machine disturbs less than the wall time printed beside it.
    const double ratio = log->second.cpu / raw->second.cpu;
    std::printf("log line %.0f ns CPU, raw write of the same %zu bytes to both %.0f ns CPU: %.2fx (wall %.2fx); "
                "limit 3x: %s\n",
                log->second.cpu, kLine.size(), raw->second.cpu, ratio, log->second.wall / raw->second.wall,
                ratio <= 3.0 ? "PASS" : "FAIL");
    return 0;
}
