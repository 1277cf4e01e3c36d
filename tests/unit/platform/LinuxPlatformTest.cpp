// The Linux platform layer and process helpers: a prepared sysfs tree and real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "core/Process.h"
#include "core/Log.h"
#include "platform/linux/LinuxPlatform.h"
#include "support/TestSupport.h"

extern char** environ;

namespace kesu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool hasAdapter(const std::vector<NetworkService>& services, const std::string& kind, const std::string& name) {
    return std::any_of(services.begin(), services.end(),
                       [&](const NetworkService& s) { return s.displayName == kind && s.bsdName == name; });
}

// True when the process whose pid `pidFile` holds is gone (killed and reaped, no zombie).
bool reaped(const std::string& pidFile) {
    return ::kill(std::stoi(test::readAll(pidFile)), 0) == -1 && errno == ESRCH;
}

class LinuxPlatformTest : public ::testing::Test {
protected:
    void SetUp() override { Platform::install(nullptr); }
    void TearDown() override { Log::closeLog(); }
    test::HermeticEnv env;
    std::unique_ptr<Platform> platform = makeLinuxPlatform();
};

// Links of a sysfs-like tree below the temporary folder.
TEST_F(LinuxPlatformTest, ClassifiesLinksFromSysfs) {
    env.config().sysfsRoot = env.dir().str() + "/sys";
    const auto file = [&](const std::string& relative, const std::string& content) {
        env.dir().write("sys/" + relative, content);
    };
    const auto link = [&](const std::string& name, int index, int type, unsigned flags, const std::string& address,
                          const std::vector<std::string>& markers = {}, const std::string& devType = "") {
        const std::string dir = "class/net/" + name + "/";
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x\n", flags);
        file(dir + "flags", hex);
        file(dir + "ifindex", std::to_string(index) + "\n");
        file(dir + "type", std::to_string(type) + "\n");
        file(dir + "address", address + "\n");
        file(dir + "uevent", "INTERFACE=" + name + "\nIFINDEX=" + std::to_string(index) + "\n" +
                                 (devType.empty() ? "" : "DEVTYPE=" + devType + "\n"));
        for (const std::string& marker : markers) fs::create_directories(env.config().sysfsRoot + "/" + dir + marker);
    };
    link("lo", 1, 772, 0x9, "00:00:00:00:00:00");
    link("eth0", 2, 1, 0x1003, "AA:BB:CC:00:00:01", {"device"});
    link("wlan0", 3, 1, 0x1003, "aa:bb:cc:00:00:02", {"device", "wireless"});
    link("wlp4s0", 4, 1, 0x1002, "aa:bb:cc:00:00:03", {"device"}, "wlan");
    link("br0", 5, 1, 0x1003, "aa:bb:cc:00:00:04", {"bridge"}, "bridge");
    link("tap0", 6, 1, 0x1002, "aa:bb:cc:00:00:05", {"tun_flags"});
    link("veth1", 7, 1, 0x1003, "aa:bb:cc:00:00:06");
    link("eth0.7", 8, 1, 0x1003, "aa:bb:cc:00:00:07", {}, "vlan");
    link("tun0", 9, 65534, 0x1091, "");
    link("ifb0", 10, 1, 0x1002, "aa:bb:cc:00:00:08");
    link("wg0", 11, 65534, 0x91, "");
    link("ppp0", 12, 512, 0x1090, "");  // down

    auto services = platform->networkServices();
    ASSERT_EQ(services.size(), 3u);  // in interface-index order
    EXPECT_EQ(services[0].hwAddress, "aa:bb:cc:00:00:01");
    EXPECT_TRUE(hasAdapter(services, "Ethernet", "eth0"));
    EXPECT_EQ(services[1].bsdName, "wlan0");
    EXPECT_TRUE(hasAdapter(services, "Wi-Fi", "wlp4s0"));

    // Without a physical wired link, virtual Ethernet-type links stand in; the zero address is none.
    fs::remove_all(env.config().sysfsRoot + "/class/net/eth0");
    link("veth2", 13, 1, 0x1003, "00:00:00:00:00:00");
    services = platform->networkServices();
    EXPECT_TRUE(hasAdapter(services, "Ethernet", "veth1"));
    EXPECT_TRUE(hasAdapter(services, "Ethernet", "veth2"));
    for (const char* virtualLink : {"ifb0", "br0", "tap0", "eth0.7"})
        EXPECT_FALSE(hasAdapter(services, "Ethernet", virtualLink)) << virtualLink;
    EXPECT_EQ(services.back().hwAddress, "");

    // VPN: up links named like tunnels.
    auto vpn = platform->vpnScopedInterfaces();
    std::sort(vpn.begin(), vpn.end());
    EXPECT_EQ(vpn, (std::vector<std::string>{"tun0", "wg0"}));

    // Wi-Fi power: the first Wi-Fi link is up and no radio is blocked; then a soft block.
    EXPECT_TRUE(platform->wifiPowerOn());
    for (const auto& [name, value] : {std::pair{"type", "wlan\n"}, {"soft", "1\n"}, {"hard", "0\n"}})
        file(std::string("class/rfkill/rfkill0/") + name, value);
    EXPECT_FALSE(platform->wifiPowerOn());
}

// A quoted pretty name is unquoted; without the file the host name stands in.
TEST_F(LinuxPlatformTest, HostNameFromTheMachineFile) {
    env.config().machineInfoFile =
        env.dir().write("machine-info", "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Lin's \\\"Desk\\\"\"\n");
    EXPECT_EQ(platform->localizedHostName(), "Lin's \"Desk\"");
    env.config().machineInfoFile = env.dir().str() + "/missing";
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(platform->localizedHostName(), host);
}

// Program names are whole even past the 15 bytes the kernel keeps as a process's name.
TEST_F(LinuxPlatformTest, RunningProgramsAreCountedByTheirWholeNames) {
    const std::string name = "kesu-test-long-program-name";
    const std::string program = env.dir().str() + "/" + name;
    fs::copy_file("/bin/sleep", program);
    std::vector<pid_t> pids;
    for (int expected : {1, 2}) {
        pid_t pid = -1;
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        pids.push_back(pid);
        const auto names = platform->runningApplicationNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), name), expected);
    }
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Arguments reach the program as they are (no shell sees them), all output is read, and a
// program that outlives the time-out, or is started detached, is reaped: its pid is gone.
TEST(ProcessHelpers, RunCaptureReadsAllAndReapsEveryProgram) {
    EXPECT_EQ(process::runCapture("printf", {"%s", "$(id); *"}, 5s), "$(id); *");
    const auto big = process::runCapture("head", {"-c", "3000000", "/dev/zero"}, 20s);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size(), 3000000u);
    EXPECT_EQ(process::runCapture("/no/such/program", {}, 5s), std::nullopt);
    const auto failing = process::run("sh", {"-c", "printf \"$KESU_PROBE\"; exit 7"}, 5s, {"KESU_PROBE=seen"});
    ASSERT_TRUE(failing.has_value());
    EXPECT_EQ(failing->exitStatus, 7);
    EXPECT_EQ(failing->output, "seen");

    test::TempDir dir;
    const std::string pidFile = dir.str() + "/pid";
    EXPECT_EQ(process::runCapture("sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", pidFile}, 300ms), std::nullopt);
    EXPECT_TRUE(reaped(pidFile));
    // Closing its output does not free a program from the deadline.
    const auto closed = process::run("sh", {"-c", "exec >&-; exec sleep 30"}, 300ms);
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(closed->timedOut);

    std::string error;
    EXPECT_FALSE(process::spawnDetached("/no/such/program", {}, error));
    std::promise<int> exited;
    ASSERT_TRUE(process::spawnDetached("sh", {"-c", "echo $$ > \"$0\"; exit 4", pidFile}, error,
                                       [&](int status) { exited.set_value(status); }));
    auto done = exited.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get(), 4);
    EXPECT_TRUE(reaped(pidFile));
}

}  // namespace
}  // namespace kesu
