// The connection messages: the PC's request, the classification of a phone's answer and the
// reading of a phone's request (both untrusted input).
#include "connect/ConnectMessage.h"

#include <gtest/gtest.h>

#include "unit/connect/ConnectFixture.h"

namespace kesu {
namespace {

using ConnectMessages = test::PcIdentityTest;

TEST_F(ConnectMessages, RequestAnswerAndPhoneRequest) {
    // Exactly these members; ConnectE2E checks the account in it end to end.
    EXPECT_EQ(connectRequestBody(),
              (Json{{"bytes", {0}}, {"deviceName", "Off****-PC"}, {"channel", 0}, {"id", 87654321},
                    {"open_Id", "openid-of-pc"}, {"service_id", "com.kesu.pcsuite.SERVICE"},
                    {"target_id", "aabbccddeeff"}, {"account", "138****5678"}, {"type", 1}}));

    // [1] before [2] before [11] wherever they stand (on a held link [11] first); only the literal
    // compact texts count.
    const std::vector<std::pair<std::string, ConnectTag>> answers = {
        {R"({"bytes":[11]})", ConnectTag::BUSY},
        {R"({"x":{"bytes":[11]},"y":{"bytes":[2]},"bytes":[1]})", ConnectTag::PHONEAGREE},
        {R"({"x":{"bytes":[11]},"bytes":[2]})", ConnectTag::PHONEREJECT},
        {R"({"bytes": [1]})", ConnectTag::TIMEOUT}, {R"({"bytes":[12]})", ConnectTag::TIMEOUT},
        {"", ConnectTag::TIMEOUT}};
    for (const auto& [text, tag] : answers) EXPECT_EQ(classifyPhoneAnswer(text), tag) << text;
    EXPECT_EQ(classifyPhoneAnswer(R"({"x":{"bytes":[1]},"bytes":[11]})", AnswerOrder::BusyFirst), ConnectTag::BUSY);

    // A phone's request: "target_id" as hex of its first 4 characters (not bytes), the account
    // masked, the type and port from "extra_info" when it is usable. nullopt: no request.
    struct Case {
        std::string body;
        std::optional<std::vector<std::string>> read;  // id, account, type, port
    };
    const Case cases[] = {
        {R"({"bytes":[0],"target_id":"ABCDEFGH","account":"13812345678","extra_info":"{\"deviceType\":1,\"port\":\"7000\"}"})",
         std::vector<std::string>{"41424344", "138****678", "pad", "7000"}},
        {R"({"bytes":[0],"target_id":"\u00e9tude"})", std::vector<std::string>{"c3a9747564", "", "phone", ""}},
        {R"({"bytes":[0],"extra_info":"not json"})", std::vector<std::string>{"", "", "phone", ""}},
        {"not json", std::nullopt},
        {R"({"bytes":[1]})", std::nullopt},
        {R"({"bytes":["0"]})", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto request = PhoneConnectRequest::parse(c.body);
        ASSERT_EQ(request.has_value(), c.read.has_value()) << c.body;
        if (request) {
            EXPECT_EQ((std::vector<std::string>{request->deviceId, request->account, request->deviceType, request->port}),
                      *c.read)
                << c.body;
        }
    }
}

}  // namespace
}  // namespace kesu
