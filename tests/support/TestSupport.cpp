/*
 * Test helpers over the filesystem, environment and loopback sockets. TempDir makes a unique
 * folder and removes it at the end of its scope, ScopedEnv saves and restores one variable, and
 * HermeticEnv builds on both to point HOME and KESU_ROOT into its own folder. The socket helpers
 * bind to port 0 and read back the port the kernel picked, and UdpCatcher uses one of them to wait
 * for a single datagram.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/Log.h"

namespace kesu::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer, and
    // it creates the folder itself.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kesu-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    auto full = path_ / relative;
    // Missing parents are made, so "a/b/c.txt" creates a/b first.
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full.string();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is saved first so the destructor can restore it, or unset the variable if it
    // was absent.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

HermeticEnv::HermeticEnv()
    : home_("HOME", dir_.str() + "/home"), root_("KESU_ROOT", dir_.str() + "/root") {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(root());
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing file leaves the stream failed, and the result is "".
    out << in.rdbuf();
    return out.str();
}

std::string todaysLog() { return readAll(Log::logFilePath(WallClock::system().now())); }

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    // Searching again from at + 1 counts overlaps: "aa" occurs 3 times in "aaaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

int boundLoopbackSocket(int type, int& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    // On any failure the socket is closed, -1 is returned and `port` is left unchanged;
    // getsockname reads back the port the kernel chose.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int dialLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

int freeTcpPort() {
    int port = 0;
    ::close(boundLoopbackSocket(SOCK_STREAM, port));
    return port;
}

int freeUdpPort() {
    int port = 0;
    ::close(boundLoopbackSocket(SOCK_DGRAM, port));
    return port;
}

UdpCatcher::UdpCatcher() {
    fd_ = boundLoopbackSocket(SOCK_DGRAM, port_);
    if (fd_ < 0) throw std::runtime_error("UdpCatcher: no bound socket");
}

UdpCatcher::~UdpCatcher() { ::close(fd_); }

std::optional<std::string> UdpCatcher::receive(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    // A time-out (0) and a poll error (negative) both give nullopt.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // 65536 bytes is more than the largest UDP payload, so one datagram always fits.
    std::vector<char> buffer(65536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace kesu::test
