// Decoding of control request bodies and the framing of answers. Arbitrary bodies are
// envelope_fuzz's; hostile ones through the service ServiceE2E's.
#include <gtest/gtest.h>

#include "control/RequestHandle.h"
#include "core/Text.h"

namespace kesu {
namespace {

TEST(Envelope, DecodesPrefixEnvelopeAndParamsAndCountsAnswersInCharacters) {
    const std::string envelope = R"({"event":"queryAdapter","args":{"k":"v"},"app":"pcsuite"})";
    struct Case {
        std::string body;
        RequestEvent event;
        Json params = Json::array();
        std::optional<std::string> source = std::nullopt;
    };
    const std::vector<Case> cases = {
        // The length prefix is ignored.
        {"1#" + envelope, RequestEvent::queryAdapter, {{"k", "v"}}, "pcsuite"},
        // Without a prefix, a "#" inside the JSON cuts it: only the part after it is parsed.
        {R"({"event":"HeartBeat","args":["a#b"]})", RequestEvent::unknown},
        {R"(9#{"event":"HeartBeat","args":["a#b"]})", RequestEvent::HeartBeat, {"a#b"}},
        // "cmd" takes "param", never "args".
        {R"({"cmd":"queryAdapter","param":{}})", RequestEvent::queryAdapter, Json::object()},
        {R"({"event":"","cmd":"HeartBeat","args":{"x":1}})", RequestEvent::HeartBeat},
        // Nesting beyond the parser's bound is refused, not recursed into.
        {"{\"event\":\"HeartBeat\",\"args\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
         RequestEvent::unknown},
        // Body bytes: 0xFF is dropped before decoding (invalid UTF-8 is ServiceE2E's).
        {"\xff#{\"event\":\"Heart\xff" "Beat\"}", RequestEvent::HeartBeat},
    };
    for (const Case& c : cases) {
        const auto r = RequestHandle::decode(c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->event, c.event) << c.body;
        EXPECT_EQ(r->params, c.params) << c.body;
        EXPECT_EQ(r->source, c.source) << c.body;
    }

    // 你好 is 2 characters in 6 bytes; a family emoji joined by ZWJ is one character.
    EXPECT_EQ(text::lengthPrefixed("\xe4\xbd\xa0\xe5\xa5\xbd"), "2#\xe4\xbd\xa0\xe5\xa5\xbd");
    const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    EXPECT_EQ(text::lengthPrefixed("{" + family + "}"), "3#{" + family + "}");
}

}  // namespace
}  // namespace kesu
