// What the service tells about the PC over the fake platform: connect-center override, masking,
// MAC and network snapshots, firewall/VPN/ping rules, the connection slot and sequence numbers.
#include <gtest/gtest.h>

#include <vector>

#include "core/Endpoints.h"
#include "core/Log.h"
#include "core/Text.h"
#include "platform/SystemInfo.h"
#include "platform/fake/FakePlatform.h"
#include "support/TestSupport.h"

namespace kesu {
namespace {

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override { test::resetSharedStateForTest(); }
    void TearDown() override {
        test::resetSharedStateForTest();
        Log::closeLog();
    }
    test::HermeticEnv env;
    ScopedFakePlatform fake;
};

// Files read in turn: no override, a huge one-line file and invalid UTF-8 change nothing; a
// URL holding "=" survives whole without the Windows line end; an empty override later
// does not wipe the one in use.
TEST_F(SystemInfoTest, ConnectCenterOverrideFile) {
    const std::string builtIn = env.config().defaultConnectCenterUrl, url = "https://cc.test/base?region=eu";
    for (const auto& [content, expected] : std::vector<std::pair<std::string, std::string>>{
             {"[host]\nOtherHost=https://other.test/\n", builtIn},
             {"ConnectionCenterHost=" + std::string(200000, 'x'), builtIn},
             {"ConnectionCenterHost=https://bad.test/\xff\n", builtIn},
             {"[host]\r\nConnectionCenterHost=" + url + "\r\nnext=1\r\n", url},
             {"ConnectionCenterHost=", url}}) {
        env.dir().write("root" + env.config().switchHostIni, content);
        Endpoints::getConnectCenterUrl();
        EXPECT_EQ(Endpoints::connectCenterServerUrl(), expected) << content.substr(0, 40);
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
    fake->setNetworkServices({});
    EXPECT_EQ(SystemInfo::getMacAddress(), "");
    fake->addAdapter("Ethernet", "eth0", "aa:00:00:00:00:01");
    fake->addAdapter("Ethernet", "eth1", "aa:00:00:00:00:02", "10.1.0.5", "255.255.0.0");
    EXPECT_EQ(SystemInfo::getMacAddress(), "aa0000000002");
    fake->addAdapter("Wi-Fi", "wlan0", "bb:00:00:00:00:01");
    EXPECT_EQ(SystemInfo::getMacAddress(), "bb0000000001");

    EXPECT_EQ(SystemInfo::getNetworkCorrespondAddress(),
              (std::map<std::string, std::string>{{"Ethernet", "10.1.0.5"}, {"Wi-Fi", ""}}));
    fake->addAdapter("Wi-Fi", "wlan1", "bb:00:00:00:00:02", "192.168.7.9");
    EXPECT_EQ(SystemInfo::getNetworkCorrespondAddress().at("Wi-Fi"), "192.168.7.9");
    EXPECT_EQ(SystemInfo::GetWifiName(), "wlan1");
    fake->setInterfaceAddresses(std::nullopt);
    EXPECT_TRUE(SystemInfo::getNetworkCorrespondAddress().empty());
    EXPECT_TRUE(SystemInfo::GetNetworkInfoList().empty());
    EXPECT_EQ(SystemInfo::GetWifiName(), "wlan1");
}

TEST_F(SystemInfoTest, VpnFirewallScreenAndAppRules) {
    fake->setVpnScopedInterfaces({"eth0", "docker0"});
    EXPECT_FALSE(SystemInfo::isVpnOn());
    for (const char* name : {"utun3", "tap1", "ppp0", "ipsec0", "wg0"}) {
        fake->setVpnScopedInterfaces({"eth0", name});
        EXPECT_TRUE(SystemInfo::isVpnOn()) << name;
    }

    // The firewall state is read from tool output: unreadable or empty output is unknown.
    EXPECT_EQ(SystemInfo::getFirewallState(), std::nullopt);
    for (const auto& [text, state] : std::vector<std::pair<std::string, std::optional<bool>>>{
             {"0\n", false}, {" 1 ", true}, {"2", true}, {"\xff", std::nullopt}, {"\n", std::nullopt}}) {
        fake->setFirewallGlobalState(text);
        EXPECT_EQ(SystemInfo::getFirewallState(), state) << text;
    }

    EXPECT_TRUE(SystemInfo::isScreenUnlocked());  // unknown counts as unlocked

    // Exactly two copies is the one count read as "not running".
    const std::string app = "kesu办公套件";
    EXPECT_TRUE(SystemInfo::isAppRunning(app));
    fake->setRunningApplicationNames({app, "bash", app});
    EXPECT_FALSE(SystemInfo::isAppRunning(app));
    fake->setRunningApplicationNames({app, app, app});
    EXPECT_TRUE(SystemInfo::isAppRunning(app));
}

TEST_F(SystemInfoTest, PingTakesOnlyIpv4Literals) {
    for (const char* bad : {"8.8.8.8; rm -rf /", "localhost", "", "-c 9 127.0.0.1", "127.0.0.1 ", "::1", "1.2.3"}) {
        EXPECT_FALSE(SystemInfo::pingAddress(bad, 1)) << bad;
    }
    EXPECT_EQ(fake->pingCalls(), 0);
    EXPECT_TRUE(SystemInfo::pingAddress("127.0.0.1", 1));
    EXPECT_EQ(fake->lastPingAddress(), "127.0.0.1");
    fake->setPingResult(false);
    EXPECT_FALSE(SystemInfo::pingAddress("127.0.0.1", 0));
}

}  // namespace
}  // namespace kesu
