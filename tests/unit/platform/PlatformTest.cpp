// The Linux platform layer and process helpers over a prepared sysfs tree, real processes and
// real loopback connections; then what the service tells about the PC over the fake platform:
// connect-center override, masking, MAC and network snapshots, the ping rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "core/Endpoints.h"
#include "core/Process.h"
#include "core/Text.h"
#include "platform/PeerOwner.h"
#include "platform/SystemInfo.h"
#include "platform/fake/FakePlatform.h"
#include "platform/linux/LinuxPlatform.h"
#include "support/ServiceProcess.h"
#include "support/TestSupport.h"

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
    test::HermeticEnv env;
    std::unique_ptr<Platform> platform = makeLinuxPlatform(env.config());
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

    // Without a physical wired link, virtual Ethernet-type links stand in (the lab's veth links
    // do); the zero address is none.
    fs::remove_all(env.config().sysfsRoot + "/class/net/eth0");
    link("veth2", 13, 1, 0x1003, "00:00:00:00:00:00");
    services = platform->networkServices();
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

// A quoted pretty name is unquoted (without the file, as in the lab, the host name stands in).
TEST_F(LinuxPlatformTest, HostNameFromTheMachineFile) {
    env.config().machineInfoFile =
        env.dir().write("machine-info", "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Lin's \\\"Desk\\\"\"\n");
    EXPECT_EQ(platform->localizedHostName(), "Lin's \"Desk\"");
}

// Program names are whole even past the 15 bytes the kernel keeps as a process's name.
TEST_F(LinuxPlatformTest, RunningProgramsAreCountedByTheirWholeNames) {
    const std::string name = "kesu-test-long-program-name";
    const std::string program = env.dir().str() + "/" + name;
    fs::copy_file("/bin/sleep", program);
    std::vector<std::unique_ptr<test::ServiceProcess>> copies;  // killed at the end
    for (int expected : {1, 2}) {
        copies.push_back(std::make_unique<test::ServiceProcess>(program, std::vector<std::string>{"30"},
                                                                std::map<std::string, std::string>{}));
        const auto names = platform->runningApplicationNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), name), expected);
    }
}

// Arguments reach the program as they are (no shell sees them), all output is read, and a
// program that outlives the time-out, or is started detached, is reaped: its pid is gone.
TEST(ProcessHelpers, RunCaptureReadsAllAndReapsEveryProgram) {
    EXPECT_EQ(process::runCapture("printf", {"%s", "$(id); *"}, 5s), "$(id); *");
    EXPECT_EQ(process::runCapture("head", {"-c", "3000000", "/dev/zero"}, 20s).value_or("").size(), 3000000u);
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
    EXPECT_TRUE(process::run("sh", {"-c", "exec >&-; exec sleep 30"}, 300ms).value_or(process::RunResult{}).timedOut);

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

// The owner of a loopback connection's far end from the kernel's socket table: ours, and one
// whose maker has closed it (none rather than root, whether closed before or after the
// accept). A client of another user is refused by the control server's own test.
TEST(PeerOwner, OwnConnectionFromEitherEndAndNoneOnceClosed) {
    int port = 0;
    const int listener = test::boundLoopbackSocket(SOCK_STREAM, port);
    ASSERT_EQ(::listen(listener, 8), 0);
    int client = test::dialLoopback(port);
    int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    std::string why;
    EXPECT_EQ(peer::connectedPeerOwner(served, &why), ::geteuid()) << why;
    EXPECT_EQ(peer::connectedPeerOwner(client, &why), ::geteuid()) << why;
    ::close(client);
    // No process holds the far end any more, and the kernel may report root for it.
    EXPECT_EQ(peer::connectedPeerOwner(served, &why), std::nullopt);
    ::close(served);

    ::close(test::dialLoopback(port));
    served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(peer::connectedPeerOwner(served, &why), std::nullopt);
    ::close(served);
    ::close(listener);
    // Not a connection at all.
    EXPECT_EQ(peer::connectedPeerOwner(-1, &why), std::nullopt);
}

class SystemInfoTest : public ::testing::Test {
protected:
    test::HermeticEnv env;
    FakePlatform fake;
    SystemInfo system{fake, env.config()};
};

// Files read in turn: no override and invalid UTF-8 change nothing; a
// URL holding "=" survives whole without the Windows line end; an empty override later
// does not wipe the one in use.
TEST_F(SystemInfoTest, ConnectCenterOverrideFile) {
    const std::string builtIn = env.config().connectCenterUrl, url = "https://cc.test/base?region=eu";
    for (const auto& [content, expected] : std::vector<std::pair<std::string, std::string>>{
             {"[host]\nOtherHost=https://other.test/\n", builtIn},
             {"ConnectionCenterHost=https://bad.test/\xff\n", builtIn},
             {"[host]\r\nConnectionCenterHost=" + url + "\r\nnext=1\r\n", url},
             {"ConnectionCenterHost=", url}}) {
        env.dir().write("root" + env.config().switchHostIni, content);
        Endpoints::getConnectCenterUrl(env.config());
        EXPECT_EQ(env.config().connectCenterUrl, expected) << content.substr(0, 40);
    }
}

TEST_F(SystemInfoTest, MaskCountsUserPerceivedCharacters) {
    // A family emoji joined by zero-width joiners, a toned thumb and "e" + combining accent
    // are one character each.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"abcdef", "abcdef"}, {"abcdefghij", "abc****hij"}, {"名字是七个字符", "名字是****个字符"},
             {thumb + "abcde", thumb + "abcde"}, {"ab" + family + "cdef", "ab" + family + "****def"},
             {"ne\xCC\x81nuphar", "ne\xCC\x81n****har"}})
        EXPECT_EQ(text::paramAddMask(in), out) << in;
    EXPECT_EQ(text::asciiToString({0x41, 0x00, 0x7F, 0xE9, 0xFF}), std::string("A\0\x7F\xC3\xA9\xC3\xBF", 7));
}

// The MAC is the first Wi-Fi adapter's, else the last Ethernet one's. The snapshot holds each
// kind's address; an address list that cannot be read leaves it empty and the names as they were.
TEST_F(SystemInfoTest, MacAddressAndNetworkSnapshot) {
    env.config().identityCacheLifetime = std::chrono::milliseconds(0);
    fake.setNetworkServices({});
    EXPECT_EQ(system.getMacAddress(), "");
    fake.addAdapter("Ethernet", "eth0", "aa:00:00:00:00:01");
    fake.addAdapter("Ethernet", "eth1", "aa:00:00:00:00:02", "10.1.0.5", "255.255.0.0");
    EXPECT_EQ(system.getMacAddress(), "aa0000000002");
    fake.addAdapter("Wi-Fi", "wlan0", "bb:00:00:00:00:01");
    EXPECT_EQ(system.getMacAddress(), "bb0000000001");

    EXPECT_EQ(system.getNetworkCorrespondAddress(),
              (std::map<std::string, std::string>{{"Ethernet", "10.1.0.5"}, {"Wi-Fi", ""}}));
    fake.addAdapter("Wi-Fi", "wlan1", "bb:00:00:00:00:02", "192.168.7.9");
    std::map<std::string, std::string> inUse;
    EXPECT_EQ(system.getNetworkCorrespondAddress(&inUse).at("Wi-Fi"), "192.168.7.9");
    EXPECT_EQ(inUse.at("Wi-Fi"), "wlan1");
    fake.setInterfaceAddresses(std::nullopt);
    EXPECT_TRUE(system.getNetworkCorrespondAddress().empty());
    EXPECT_TRUE(system.GetNetworkInfoList().empty());
}

TEST_F(SystemInfoTest, PingTakesOnlyIpv4Literals) {
    for (const char* bad : {"8.8.8.8; rm -rf /", "localhost", "", "-c 9 127.0.0.1", "127.0.0.1 ", "::1", "1.2.3"}) {
        EXPECT_FALSE(system.pingAddress(bad, 1)) << bad;
    }
    EXPECT_EQ(fake.pingCalls(), 0);
    EXPECT_TRUE(system.pingAddress("127.0.0.1", 1));
    EXPECT_EQ(fake.lastPingAddress(), "127.0.0.1");
    fake.setPingResult(false);
    EXPECT_FALSE(system.pingAddress("127.0.0.1", 0));
}

}  // namespace
}  // namespace kesu
