// Helpers shared by the tests: temporary folders, scoped environment variables, a hermetic
// service environment (HOME and KESU_ROOT in a temporary folder, the process-wide state
// fresh), loopback ports and a UDP catcher, text counting and a fixed wall clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// HOME and KESU_ROOT pointed at a temporary folder, and what the service keeps process-wide
// fresh for the scope: the configuration at its defaults (the connect center's address with
// it), the log file (opened again below this HOME, with the default size limit) and the wall
// clock. The configuration is put back at the end of the scope, the rest started afresh
// again, so that one test's connection or clock does not reach the next. The test's own
// account record comes with it.
class HermeticEnv {
public:
    HermeticEnv();
    ~HermeticEnv();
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

// The wall clock read from `clock` (or fixed at `t`) for the scope, put back however the
// scope ends.
struct ScopedClock {
    explicit ScopedClock(std::function<WallClock::Clock::time_point()> clock) { WallClock::setClock(std::move(clock)); }
    explicit ScopedClock(WallClock::Clock::time_point t) : ScopedClock([t] { return t; }) {}
    ~ScopedClock() { WallClock::setClock({}); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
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
