// Phone frames: the tag of an answer, and cutting a received stream back into frames where
// the link test (PhoneLinkTest) cannot steer the bytes: false tag starts, garbage that must
// not pile up, and length fields that lie. The exact bytes of the PC's frames are checked on
// the wire (ActiveConnectTest, SocketServerTest).
#include "connect/PhoneFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesu {
namespace {

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string frameText(std::string_view body) { return asText(buildPhoneFrame(body)); }
// A frame header whose length field says `length`, whatever follows it.
std::string header(std::uint32_t length) {
    const auto len = lenTo4Bytes(length);
    return "PAY_LOAD_1" + std::string(len.begin(), len.end());
}

TEST(PhoneFrame, TagsAndBodies) {
    EXPECT_EQ(phoneFrameTag("{\n  \"bytes\" : [\n    11\n  ]\n}"), 11);
    const std::vector<std::string> noTag = {R"({"bytes":[0,1]})", R"({"bytes":["1"]})", R"({"bytes":[99999999999]})",
                                            R"({"byte":[1]})", "[1]", "{\"bytes\":[1]", std::string(100000, '[')};
    for (const std::string& body : noTag) EXPECT_EQ(phoneFrameTag(body), std::nullopt) << body.substr(0, 30);
    EXPECT_NO_THROW(buildPhoneFrameFromJson(nlohmann::json{{"name", std::string("\xff\xfe")}}));
    EXPECT_EQ(phoneFrameBody(Bytes{'P', 'A'}), "");
}

TEST(PhoneFrame, CutterDropsWhatIsNoFrame) {
    const std::string a = frameText(R"({"bytes":[2]})");
    FrameCutter cutter(1024);

    // Garbage before a frame, including a false start of the tag.
    cutter.feed("HTTP/1.1 200 OK\r\nPAY_LOA" + a);
    EXPECT_EQ(asText(*cutter.next()), a);
    EXPECT_EQ(cutter.takeDropped(), 24u);

    // Garbage alone keeps at most a tail that may grow into a tag.
    cutter.feed(std::string(5000, 'z') + "PAY_L");
    EXPECT_EQ(cutter.next(), std::nullopt);
    EXPECT_EQ(cutter.buffered(), 5u);
    cutter.feed(a.substr(5));
    EXPECT_EQ(asText(*cutter.next()), a);
    EXPECT_EQ(cutter.takeDropped(), 5000u);

    // A length above the limit is never waited for; the frame after it still comes out.
    const std::string huge = header(0xfffffff0u);
    cutter.feed(huge + "some body" + a);
    EXPECT_EQ(asText(*cutter.next()), a);
    EXPECT_TRUE(cutter.takeOversized());
    EXPECT_EQ(cutter.takeDropped(), huge.size() + 9);
    cutter.feed(header(1025));  // one above the limit
    EXPECT_EQ(cutter.next(), std::nullopt);
    EXPECT_TRUE(cutter.takeOversized());

    // A length shorter than the body: the frame ends where the length says, the tail of the
    // body is dropped as garbage, the next frame is found.
    cutter.clear();
    cutter.takeDropped();
    const std::string lying = header(2);
    cutter.feed(lying + "{}trailing" + a);
    EXPECT_EQ(asText(*cutter.next()), lying + "{}");
    EXPECT_EQ(asText(*cutter.next()), a);
    EXPECT_EQ(cutter.takeDropped(), 8u);
}

}  // namespace
}  // namespace kesu
