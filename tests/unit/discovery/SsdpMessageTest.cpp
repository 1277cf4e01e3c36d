// Discovery datagrams: the announcement's wire text, both parsers with their masking and ids,
// classification of received datagrams (a payload that is not strict base64 is dropped) and
// insertion into the table.

#include <tuple>

#include "DiscoveryFixture.h"
#include "platform/SystemInfo.h"

namespace kesu {
namespace {

using Handling = SsdpMessage::Handling;

using test::announce;

Json phone(const std::string& id, const std::string& type = "mobile") {
    Json body = test::phoneBody(id);
    body["deviceType"] = type;
    return body;
}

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
        {false, "", ""},
        {true, kOld, "Liv****Tab|user(full)|41423132|pad"},
        {true, replaced(kOld, "\r\nopenId", "\r\nOPENID"), ""},
        {true, replaced(kOld, "pcCustomizedData:7xyz\r\n", "pcCustomizedData:"), ""},
        // The account's closing marker before its opening marker.
        {true, "deviceId:a\r\nopenId:o\r\nserviceRecord:s\r\ndeviceName:n\r\naccount\r\ndeviceType:mobile\r\n"
               "account:x\r\npcCustomizedData:1", ""},
        {true, "", ""},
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
    Json foreign = phone("zz03");
    foreign["serviceRecord"] = "com.other.SERVICE";
    for (const auto& [datagram, from, handling] : std::vector<std::tuple<std::string, std::string, Handling>>{
             {announce(phone("ph01")), host, Handling::currentFormat},
             {own, host, Handling::ignored},
             {split, host, Handling::currentFormat},
             // Old-format markers win over the current format.
             {kOld + "compatGsonStr:" + base64::encode("{}") + "\r\n", host, Handling::oldFormat},
             {announce(phone("zz01")) + "\r\n", host, Handling::ignored},
             {announce(phone("zz02", "pc")), host, Handling::ignored},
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

}  // namespace
}  // namespace kesu
