// The connection messages and phone frames, where the links cannot steer the bytes; then both
// kinds of connection with real loopback links, for what the lab does not reach. The PC asks a
// simulated phone: answers that are no answer, unreachable devices, a cancel that ends the
// wait. Phones ask the PC's server: a window wait that holds no worker, a busy PC suite, bad
// frames and the bound on links. Every real answer, silence, the agreed, refused and sharing
// hand-overs and the busy answers to other phones are ConnectE2E's; arbitrary streams are
// frame_fuzz's.
#include "connect/ConnectMessage.h"
#include "connect/PhoneFrame.h"
#include "connect/SocketServer.h"
#include "phonesim/PhoneSimulator.h"
#include "unit/UnitSupport.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using phonesim::Answer;

using ConnectMessages = test::PcIdentityTest;

TEST_F(ConnectMessages, RequestAnswerAndPhoneRequest) {
    // Exactly these members; ConnectE2E checks the account in it end to end.
    EXPECT_EQ(connectRequestBody(system, env.account()),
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
    const std::pair<std::string, std::optional<std::vector<std::string>>> requests[] = {
        {R"({"bytes":[0],"target_id":"ABCDEFGH","account":"13812345678","extra_info":"{\"deviceType\":1,\"port\":\"7000\"}"})",
         std::vector<std::string>{"41424344", "138****678", "pad", "7000"}},
        {R"({"bytes":[0],"target_id":"\u00e9tude"})", std::vector<std::string>{"c3a9747564", "", "phone", ""}},
        {R"({"bytes":[0],"extra_info":"not json"})", std::vector<std::string>{"", "", "phone", ""}},
        {"not json", std::nullopt},
        {R"({"bytes":[1]})", std::nullopt},
        {R"({"bytes":["0"]})", std::nullopt},
    };
    for (const auto& [body, read] : requests) {
        const auto request = PhoneConnectRequest::parse(body);
        EXPECT_EQ(request ? std::optional(std::vector<std::string>{request->deviceId, request->account,
                                                                   request->deviceType, request->port})
                          : std::nullopt,
                  read)
            << body;
    }
}

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// A frame header whose length field says `length`, whatever follows it.
std::string header(std::uint32_t length) {
    const auto len = lenTo4Bytes(length);
    return "PAY_LOAD_1" + std::string(len.begin(), len.end());
}

// The tag of an answer, and cutting a received stream back into frames: false tag starts,
// garbage that must not pile up, and length fields that lie.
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

constexpr auto kLong = 120s;  // far beyond any exchange here: a wait that ends ended by its event

// A phone that answers a PC's request with `answer` (or `body`, when set).
phonesim::Listener::Options answering(Answer answer, std::string body = "") {
    phonesim::Listener::Options options;
    options.answer = answer;
    options.answerBody = std::move(body);
    return options;
}

Json reply(int error, const std::string& message, const std::string& steps) {
    return {{"error", error}, {"error_message", message}, {"connection_steps", steps}};
}

class ActiveConnectTest : public test::PcIdentityTest {
protected:
    void SetUp() override {
        PcIdentityTest::SetUp();
        env.config().activeConnectTimeout = kLong;
    }
    // connectSSDP for "d1", known to the table at `ip` with its phone on `port`.
    Json connect(int port, std::vector<std::string> ip = {"127.0.0.1"}) {
        env.config().phoneTcpPort = port;
        auto device = std::make_shared<SsdpDevice>();
        device->deviceId = "d1";
        device->ip = std::move(ip);
        device->deviceType = "phone";
        device->lastUpdate = WallClock::system().currentTimeStamp();
        services.devices.store(device);
        return services.control("connectSSDP", {"d1"});
    }

    test::TestServices services{system, env.account(), env.config()};
};

TEST_F(ActiveConnectTest, AnswersThatAreNoAnswerAndUnreachableDevices) {
    const std::string timedOut = "[SSDP search] connect timeout or phone wake up pcsuite failed.";
    for (const auto& [name, answer, body] : {std::tuple{"other tag", Answer::Accept, R"({"bytes":[23]})"},
                                             {"not UTF-8", Answer::Accept, "{\"bytes\":[1],\"x\":\"\xff\"}"},
                                             {"hang-up", Answer::HangUp, ""}}) {
        SCOPED_TRACE(name);
        phonesim::Listener phone(answering(answer, body));
        EXPECT_EQ(connect(phone.port()), reply(-10007, timedOut, "_WI:0_WF:0_TF:0_WO:-1"));
        EXPECT_TRUE(answer == Answer::HangUp || phone.pcClosed(kLong));  // closed after the answer
    }
    EXPECT_EQ(connect(test::freeTcpPort()), reply(-10007, timedOut, "_WI:0_WF:0_TF:-1"));  // nobody listens
    EXPECT_EQ(connect(test::freeTcpPort(), {}),
              reply(-10002, "[ActiveConnect] address_ d1 ssdp device has no address", "_WI:0_WF:-1"));
}

// A cancel ends the wait at once and frees the slot; a cancel with no attempt running does not
// touch the next attempt.
TEST_F(ActiveConnectTest, CancelEndsTheWaitAtOnce) {
    phonesim::Listener silent(answering(Answer::Silent));
    auto attempt = std::async(std::launch::async, [&] { return connect(silent.port()); });
    ASSERT_TRUE(silent.request(kLong));  // the attempt now waits for the answer
    EXPECT_EQ(services.control("cancelSSDPConnect"), (Json{{"error", 0}, {"error_message", ""}}));
    ASSERT_EQ(attempt.wait_for(kLong / 2), std::future_status::ready);
    EXPECT_EQ(attempt.get(), (Json{{"error", -10005},
                                   {"error_message", ""},
                                   {"errir_message", "CANCEL"},
                                   {"connection_steps", "_WI:0_WF:0_TF:0_WO:-90"}}));
    EXPECT_TRUE(silent.pcClosed(kLong));
    EXPECT_FALSE(services.arbiter.busy(ConnectionArbiter::Kind::PcInitiated));

    services.control("cancelSSDPConnect");
    phonesim::Listener next(answering(Answer::Accept));
    EXPECT_EQ(connect(next.port())["error"], 0);
}

// The server, with the allow window a script that reports each start by a datagram to `window`,
// and the PC suite a stub.
class PhoneServer : public ActiveConnectTest {
protected:
    using Phone = phonesim::Link;
    void SetUp() override {
        ActiveConnectTest::SetUp();
        loop.start();
        Config& config = env.config();
        config.phoneServerHost = "127.0.0.1";
        config.phoneServerPort = 0;
        config.allowWindowTimeout = kLong;
        config.phoneLinkReadTimeout = kLong;
        config.httpWaitTimeout = 10s;
        pcsuite.pointPcsuiteHere(config);
        const std::string script = env.dir().write("root" + config.connectStatusExecutable,
                                                   "#!/bin/bash\nprintf x >/dev/udp/127.0.0.1/" +
                                                       std::to_string(window.port()) + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    void TearDown() override { server.stop(); }
    // A test phone linked to the server (started once the test has set its configuration),
    // which sends `frame` unless it is empty.
    std::unique_ptr<Phone> dial(const Bytes& frame = {}) {
        if (server.port() == 0) {
            EXPECT_TRUE(ServerWorkAct(server).ServerAccept());
        }
        std::string error;
        auto phone = Phone::dial("127.0.0.1", server.port(), error);
        EXPECT_TRUE(phone && (frame.empty() || phone->send(frame))) << error;
        return phone;
    }
    // A phone's request to the PC suite (or `service`) from a phone (0) or pad (1).
    std::unique_ptr<Phone> ask(int deviceType = 0, const std::string& service = "com.kesu.pcsuite.SERVICE") {
        return dial(buildPhoneFrame(Json{{"bytes", {0}},
                                         {"target_id", "ABCDEFGH"},
                                         {"account", "13812345678"},
                                         {"deviceName", "My Phone"},
                                         {"open_Id", "openid-of-pc"},
                                         {"service_id", service},
                                         {"extra_info", Json{{"deviceType", deviceType}}.dump()}}
                                        .dump()));
    }
    // The tag of the server's answer on the link; null when none came.
    static Json answer(Phone& phone) {
        std::string body;
        return phone.read(body, kLong) == Phone::Got::Frame ? Json::parse(body)["bytes"] : Json();
    }
    bool slotHeld() const { return services.arbiter.busy(ConnectionArbiter::Kind::PhoneInitiated); }

    test::StubPcSuite pcsuite;
    test::UdpCatcher window;
    SocketServer server{loop, services.arbiter, services.allowWindow, system, env.account(), env.config()};
};

// Unanswered, the window ends at its time-out as a refusal; an answer that comes too late does
// not agree to the next window, and refusals use up no hand-over number. The wait for the
// user's answer holds no worker: both pool workers meet while a window is open. A busy PC
// suite answers without a window.
TEST_F(PhoneServer, AllowWindowWaitHoldsNoWorkerAndEndsAtItsTimeOut) {
    env.config().allowWindowTimeout = 200ms;
    for (int round = 0; round < 2; ++round) {
        auto phone = ask();
        ASSERT_TRUE(window.receive(kLong));
        EXPECT_EQ(answer(*phone), Json::array({4}));
        ASSERT_TRUE(server.waitForNoLinks(kLong));
        EXPECT_EQ(services.control("QtAgree", {"false"})["error"], 0);  // too late
    }

    env.config().allowWindowTimeout = kLong;
    auto agreed = ask();
    ASSERT_TRUE(window.receive(kLong));
    EXPECT_TRUE(test::poolWorkersFree(loop));
    EXPECT_EQ(services.control("QtAgree", {"false"})["error"], 0);
    EXPECT_EQ(answer(*agreed), Json::array({3}));
    const auto handOver = pcsuite.waitForRequest([](const test::RecordedRequest& r) { return r.path == "/"; }, kLong);
    ASSERT_TRUE(handOver);
    const Json args = Json::parse(handOver->body.substr(handOver->body.find('#') + 1))["args"];
    EXPECT_EQ(args[4], "0");      // the first hand-over number
    EXPECT_EQ(args[5], "false");  // agreed without connecting on its own

    // A busy PC suite turns phones away by the type of the device it has, with no window.
    pcsuite.setAnswer("/isConnectBusy",
                      {200, R"({"code":"000000","data":{"isConnectBusy":true,"deviceType":"phone","connectStatus":"connected"}})"});
    for (const auto& [deviceType, tag] : {std::pair{0, 11}, std::pair{1, 12}})
        EXPECT_EQ(answer(*ask(deviceType)), Json::array({tag}));
    EXPECT_FALSE(window.receive(0ms));
}

TEST_F(PhoneServer, BadInputIsDroppedAndEveryLinkIsClosed) {
    env.config().phoneLinkReadTimeout = 300ms;
    env.config().phoneFrameMaxBody = 1024;
    const std::vector<Bytes> frames = {
        buildPhoneFrame(std::string(2000, ' ')),                           // a body above the limit
        buildPhoneFrame(R"({"bytes":[1]})"),                               // not a request
        Bytes{'P', 'A', 'Y', '_', 'L', 'O', 'A', 'D', '_', '1', 0, 0, 0},  // a cut header, then silence
        Bytes(2000, 'x'),                                                  // not a frame at all
        {},                                                                // silence
    };
    for (const Bytes& frame : frames) EXPECT_TRUE(dial(frame)->closedByPeer(kLong)) << frame.size();
    EXPECT_TRUE(ask(0, "com.example.OTHER")->closedByPeer(kLong));  // nobody's service
    ASSERT_TRUE(server.waitForNoLinks(kLong));
    EXPECT_FALSE(slotHeld());
    EXPECT_TRUE(pcsuite.requests().empty());
}

TEST_F(PhoneServer, LinksAreBoundedAndStopEndsThem) {
    env.config().phoneServerMaxLinks = 2;
    auto waiting = ask();
    ASSERT_TRUE(window.receive(kLong));  // held in the allow window
    auto silent = dial();
    EXPECT_TRUE(dial()->closedByPeer(kLong));  // two links are open: a third is closed at once
    EXPECT_EQ(server.linkCount(), 2u);

    // Stopping ends the window wait and the silent read at once.
    auto stopped = std::async(std::launch::async, [this] { server.stop(); });
    ASSERT_EQ(stopped.wait_for(kLong / 2), std::future_status::ready);
    EXPECT_TRUE(waiting->closedByPeer(kLong));
    EXPECT_TRUE(silent->closedByPeer(kLong));
    EXPECT_EQ(server.linkCount(), 0u);
    EXPECT_FALSE(slotHeld());

    // The server opens again; a second server on its port reports the port in use.
    ASSERT_TRUE(server.openListener());
    env.config().phoneServerPort = server.port();
    SocketServer second{loop, services.arbiter, services.allowWindow, system, env.account(), env.config()};
    EXPECT_FALSE(second.openListener());
}

}  // namespace
}  // namespace kesu
