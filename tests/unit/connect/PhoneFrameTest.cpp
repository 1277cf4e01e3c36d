// Phone frames: the tag of an answer, and cutting a received stream back into frames where the
// link tests cannot steer the bytes: false tag starts, garbage that must not pile up, and
// length fields that lie. Arbitrary streams are frame_fuzz's.
#include "connect/PhoneFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesu {
namespace {

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// A frame header whose length field says `length`, whatever follows it.
std::string header(std::uint32_t length) {
    const auto len = lenTo4Bytes(length);
    return "PAY_LOAD_1" + std::string(len.begin(), len.end());
}

TEST(PhoneFrame, TagsAndTheCutter) {
    EXPECT_EQ(phoneFrameTag("{\n  \"bytes\" : [\n    11\n  ]\n}"), 11);
    for (const char* body : {R"({"bytes":[0,1]})", R"({"bytes":["1"]})", "[1]"})
        EXPECT_EQ(phoneFrameTag(body), std::nullopt) << body;

    const std::string a = asText(buildPhoneFrame(R"({"bytes":[2]})"));
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> frames;
        std::size_t dropped, buffered = 0;
        bool oversized = false;
    };
    const Case cases[] = {
        {"garbage and a false tag start first", "HTTP/1.1 200 OK\r\nPAY_LOA" + a, {a}, 24},
        {"garbage alone keeps only a tail that may become a tag", std::string(5000, 'z') + "PAY_L", {}, 5000, 5},
        {"a length above the limit is never waited for", header(0xfffffff0u) + "some body" + a, {a}, 14 + 9, 0, true},
        {"one above the limit", header(1025), {}, 14, 0, true},
        {"a length shorter than the body: the rest is garbage", header(2) + "{}trailing" + a, {header(2) + "{}", a}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameCutter cutter(1024);
        cutter.feed(c.stream);
        std::vector<std::string> frames;
        while (auto frame = cutter.next()) frames.push_back(asText(*frame));
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(cutter.takeDropped(), c.dropped);
        EXPECT_EQ(cutter.buffered(), c.buffered);
        EXPECT_EQ(cutter.takeOversized(), c.oversized);
    }
}

}  // namespace
}  // namespace kesu
