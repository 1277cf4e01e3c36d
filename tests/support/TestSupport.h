// Helpers shared by the tests: temporary folders, scoped environment variables, a hermetic
// service environment (HOME and KESU_ROOT in a temporary folder, the test's own configuration
// and account record), loopback ports and a UDP catcher, text counting and a set wall clock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "account/DataInstance.h"
#include "core/Config.h"
#include "core/WallClock.h"

namespace kesu::test {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string str() const { return path_.string(); }
    // Writes a file below the folder (creating folders) and returns its full path.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// HOME and KESU_ROOT pointed at a temporary folder for the scope (the service's log lines go
// below this HOME), with the test's own configuration and account record.
class HermeticEnv {
public:
    HermeticEnv();
    const TempDir& dir() const { return dir_; }
    std::string home() const { return dir_.str() + "/home"; }
    std::string root() const { return dir_.str() + "/root"; }
    // The test's own configuration, the defaults at first.
    Config& config() { return config_; }
    // The account record of the test's service parts, empty at first.
    SharedDatabaseParam& account() { return account_; }

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv root_;
    Config config_;
    SharedDatabaseParam account_;
};

// Reads a whole file; empty when missing.
std::string readAll(const std::string& path);
// Everything logged today so far.
std::string todaysLog();
// How many times `part` occurs in `text` (overlaps counted).
int occurrences(const std::string& text, const std::string& part);

// A wall clock that shows what it is set to and moves only when told to. Any thread.
class ManualWallClock : public WallClock {
public:
    explicit ManualWallClock(Clock::time_point t = Clock::now()) { set(t); }
    Clock::time_point now() const override { return Clock::time_point(Clock::duration(ticks_.load())); }
    void set(Clock::time_point t) { ticks_.store(t.time_since_epoch().count()); }
    void advance(Clock::duration by) { ticks_.fetch_add(by.count()); }

private:
    std::atomic<Clock::duration::rep> ticks_{0};
};

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to an ephemeral port of 127.0.0.1, which
// is stored in `port`; -1 when that fails.
int boundLoopbackSocket(int type, int& port);
// A TCP socket connected to `port` of 127.0.0.1; -1 when that fails.
int dialLoopback(int port);
// A free TCP or UDP port on 127.0.0.1 (bound then released; good enough for tests).
int freeTcpPort();
int freeUdpPort();

// A UDP socket on an ephemeral loopback port that catches the datagrams a test expects.
class UdpCatcher {
public:
    UdpCatcher();
    ~UdpCatcher();
    UdpCatcher(const UdpCatcher&) = delete;
    UdpCatcher& operator=(const UdpCatcher&) = delete;
    int port() const { return port_; }
    // The next datagram, or nullopt when none arrives within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace kesu::test
