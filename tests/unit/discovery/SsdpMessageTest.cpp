// Discovery datagrams: the announcement's wire text, both parsers with their masking and ids,
// classification of received datagrams (a payload that is not strict base64 is dropped) and
// insertion into the table. The device table: the strict 30-second expiry on the monotonic
// clock (wall-clock steps change nothing), the bound with eviction of the oldest entry,
// concurrent use. What its change signal carries is checked through its listener, the LAN
// reporter (DeviceReportsTest).
#include <future>
#include <tuple>

#include "DiscoveryFixture.h"
#include "platform/SystemInfo.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Handling = SsdpMessage::Handling;

using test::announce;
const auto phone = [](const std::string& id) { return test::phoneBody(id); };

const std::string kOld =
    "deviceId:AB12XYZ\r\nopenId:old-open\r\nserviceRecord:com.kesu.pcsuite.SERVICE\r\n"
    "deviceName:Living Room Tab\r\naccount:user\r\ndeviceType:pad\r\npcCustomizedData:7xyz\r\n";

using SsdpMessageTest = test::DiscoveryTest;

TEST_F(SsdpMessageTest, AnnouncementWireFormat) {
    const std::string msg = SsdpMessage::responseMessage("Off****-PC", "a1b2c3d4e5f6", "138****0000", "oid",
                                                         SsdpMessage::pcServiceRecord());
    const std::string head = "RESPONSE * HTTP/1.1\r\nDATE:" + WallClock::getNowTime() + "\r\ncompatGsonStr:";
    ASSERT_TRUE(msg.starts_with(head) && msg.ends_with("\r\n")) << msg;
    const std::string body = SsdpMessage::decodeCompatPayload(msg);
    EXPECT_EQ(body.find_first_of(" \n"), std::string::npos);  // compact
    EXPECT_EQ(Json::parse(body),
              (Json{{"deviceName", "Off****-PC"}, {"deviceId", "a1b2c3d4e5f6"}, {"openId", "oid"},
                    {"serviceRecord", "com.kesu.pcsuite.SERVICE--com.kesu.share.CONNECT_PC"},
                    {"port", 10191}, {"account", "138****0000"}, {"deviceType", "pc"}, {"extra", "null"}}));
}

// Both announcement formats: the "kesu" prefix is stripped, names and accounts of 7 characters
// or more are masked, the id is the hex of its first 4 characters; a malformed old format fails.
TEST(SsdpParse, BothFormatsMaskAndKey) {
    const auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    struct Row {
        bool old;
        std::string text;
        std::string expected;  // name|account|id|type, "(full)" after an unmasked value; "" when not parsed
    };
    const std::vector<Row> rows = {
        {false, R"({"deviceName":"kesuABCDEFG","deviceType":"pad","account":42,"deviceId":"x"})",
         "ABC****EFG|(full)|78|pad"},  // an account that is no string reads as ""
        {false, R"({"deviceName":"kesu ABCDEF","account":"ABCDEFG","deviceType":"watch","deviceId":")"
                    "\xE8\xAE\xBE\xE5\xA4\x87" R"(12ZZ"})",
         "ABCDEF(full)|ABC****EFG|e8aebee5a4873132|phone"},
        {false, "{not json", "(full)|(full)||phone"},
        {true, kOld, "Liv****Tab|user(full)|41423132|pad"},
        {true, replaced(kOld, "\r\nopenId", "\r\nOPENID"), ""},
        {true, replaced(kOld, "pcCustomizedData:7xyz\r\n", "pcCustomizedData:"), ""},
        // The account's closing marker before its opening marker.
        {true, "deviceId:a\r\nopenId:o\r\nserviceRecord:s\r\ndeviceName:n\r\naccount\r\ndeviceType:mobile\r\n"
               "account:x\r\npcCustomizedData:1", ""},
    };
    for (const Row& row : rows) {
        SsdpDevice d;
        const bool parsed = row.old ? SsdpMessage::parserOldResponseData(row.text, d)
                                    : SsdpMessage::parserResponseData(row.text, d);
        const auto full = [](bool f) { return f ? "(full)" : ""; };
        EXPECT_EQ(parsed ? d.deviceName + full(d.isDeviceNameFull) + "|" + d.account + full(d.isAccountFull) + "|" +
                               d.deviceId + "|" + d.deviceType
                         : "",
                  row.expected)
            << row.text;
    }
}

TEST_F(SsdpMessageTest, DatagramClassification) {
    const std::string host = "10.77.0.5";
    // The PC's own announcement looped back: not stored, but it proves the socket hears; so
    // does a phone announcement that merely holds the PC's name somewhere.
    const std::string own = SsdpMessage::responseMessage(SystemInfo::getLocalName(), "a1b2c3", "", "oid",
                                                         SsdpMessage::pcServiceRecord());
    Json naming = phone("ph02");
    naming["pcCustomizedData"] = "for Off****-PC";
    std::string split = announce(phone("ph03"));  // a base64 payload broken over lines is joined again
    split.insert(split.find("compatGsonStr:") + 20, "\r\n");
    Json foreign = phone("zz03"), pcBody = phone("zz02");
    pcBody["deviceType"] = "pc";
    foreign["serviceRecord"] = "com.other.SERVICE";
    for (const auto& [datagram, from, handling] : std::vector<std::tuple<std::string, std::string, Handling>>{
             {announce(phone("ph01")), host, Handling::currentFormat},
             {own, host, Handling::ignored},
             {split, host, Handling::currentFormat},
             // Old-format markers win over the current format.
             {kOld + "compatGsonStr:" + base64::encode("{}") + "\r\n", host, Handling::oldFormat},
             {announce(phone("zz01")) + "\r\n", host, Handling::ignored},
             {announce(pcBody), host, Handling::ignored},
             {announce(foreign), host, Handling::ignored},
             {SsdpMessage::searchMessage("d", "o", "com.kesu.pcsuite.SERVICE"), host, Handling::ignored},
             {"", host, Handling::dropped},
             {announce(phone("zz04")), "", Handling::dropped},
             {"deviceType:mobile com.kesu.pcsuite.SERVICE \xff", host, Handling::dropped},
             {"RESPONSE * HTTP/1.1\r\ncompatGsonStr:\r\n", host, Handling::dropped},
             {"RESPONSE * HTTP/1.1\r\ncompatGsonStr:e30*\r\n", host, Handling::dropped},
             {"compatGsonStr:" + base64::encode("{\"a\":\"\xc3\"}"), host, Handling::dropped}}) {
        EXPECT_EQ(SsdpMessage::handleDatagram(datagram, from, table), handling) << datagram;
    }
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.lastOwnEcho(), clock.now());
    advance(5);
    EXPECT_EQ(SsdpMessage::handleDatagram(announce(naming), host, table), Handling::currentFormat);
    EXPECT_EQ(table.lastOwnEcho(), clock.now());
}

// Ids alike in their first 4 characters share one entry, refreshed with the latest address
// alone; isOpenIdSame needs the PC's open id set as well as equal.
TEST_F(SsdpMessageTest, InsertionAndRefresh) {
    hear("abcd-1", "10.0.0.1");
    hear("abcd-2", "10.0.0.2");
    SsdpMessage::insertResponseDevice(json::compact(phone("efgh")), "10.0.0.3", "", true, table);
    ASSERT_TRUE(table.lookup("61626364") && table.lookup("65666768"));
    EXPECT_EQ(table.lookup("61626364")->ip, std::vector<std::string>{"10.0.0.2"});
    EXPECT_FALSE(table.lookup("65666768")->isOpenIdSame);
}

using DeviceTableTest = test::DiscoveryTest;

// Expiry is strictly after 30 s on the monotonic clock: wall-clock steps (-1 h, +2 h) keep a
// phone announcing every 5 s and expire a silent one; the record keeps the wall-clock time.
TEST_F(DeviceTableTest, WallClockStepsNeitherExpireLiveDevicesNorKeepSilentOnes) {
    hear("live");
    hear("gone");
    for (int round = 1; round <= 6; ++round) {  // 30 s: "gone" is exactly at its expiry
        advance(5);
        if (round == 2) stepWallClock(-3600);
        if (round == 4) stepWallClock(+7200);
        hear("live");
        EXPECT_TRUE(table.sweep().empty()) << "round " << round;
    }
    EXPECT_TRUE(table.lookup("676f6e65"));
    advance(0.001);
    EXPECT_EQ(Json::parse(table.queryAll())["data"].size(), 1u);  // the query sweeps first
    EXPECT_FALSE(table.lookup("676f6e65"));
    const SsdpDevicePtr live = table.lookup("6c697665");
    ASSERT_TRUE(live);
    EXPECT_DOUBLE_EQ(live->lastUpdate, kStart + 3600 + 30);  // shown as the wall clock read it
}

TEST_F(DeviceTableTest, BoundEvictsTheOldest) {
    DeviceTable small(loop, 4, 30.0, clock);
    auto store = [&](const std::string& id) {
        auto d = std::make_shared<SsdpDevice>();
        d->deviceId = id;
        return small.store(d);
    };
    for (const std::string id : {"d0", "d1", "d2", "d3"}) {
        store(id);
        clock.advance(1s);
    }
    store("d0");  // d1 is now the one heard longest ago
    EXPECT_TRUE(store("d2").removed.empty());  // a present key never evicts
    const auto removed = store("n").removed;
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]->deviceId, "d1");
    store("m");  // another eviction: the table does not grow (under any input: fuzzed)
    EXPECT_EQ(small.size(), 4u);
    // A full table logs once.
    const std::string log = test::todaysLog();
    const std::string line = "[SsdpSafemap::insert] device table full (4 devices)";
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

// Writers, the sweep and readers at once; run under TSan. The bound holds throughout.
TEST_F(DeviceTableTest, ConcurrentUse) {
    DeviceTable shared(loop, 32, 30.0, clock);
    std::vector<std::future<void>> users;
    for (int t = 0; t < 3; ++t)
        users.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 400; ++i) hear(std::to_string(t) + "-" + std::to_string(i % 50), "10.0.0.1", shared);
        }));
    for (int i = 0; i < 200; ++i) {
        clock.advance(1s);
        shared.queryAll();
        EXPECT_LE(shared.size(), 32u);
    }
    for (auto& u : users) u.get();
}

}  // namespace
}  // namespace kesu
