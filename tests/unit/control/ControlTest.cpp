// The control server's pieces: decoding of request bodies; the commands through the command
// table, against the services a test builds (the PC suite a stub HTTP server, the push client
// a UDP socket on loopback, the platform a fake); the server on loopback, spoken to with raw
// sockets: what bad input gets, the connection cap, long commands beside quick ones, and
// clients of another user. Arbitrary bodies are envelope_fuzz's; the commands the lab sends,
// and hostile bodies from outside (a body over the limit among them), are checked there.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/HttpService.h"
#include "core/Process.h"
#include "unit/UnitSupport.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Events = test::EventRecorder::Events;
using Kind = ConnectionArbiter::Kind;

// The answer's prefix counts user-perceived characters: envelope_fuzz checks that it is the
// grapheme count, MaskCountsUserPerceivedCharacters what one character is.
TEST(Envelope, DecodesPrefixEnvelopeAndParams) {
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
}

Json em(int error, const std::string& message) { return {{"error", error}, {"error_message", message}}; }

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        pcsuite.pointPcsuiteHere(env.config());
        env.config().pushClientUdpPort = push.port();
        env.config().preconnectScanWait = 50ms;
        env.config().httpWaitTimeout = 5s;
        services.bus.addObserver(events);
    }
    Json control(const std::string& event, Json args = Json::array()) { return services.control(event, std::move(args)); }

    test::HermeticEnv env;
    FakePlatform fake;
    SystemInfo system{fake, env.config()};
    test::StubPcSuite pcsuite;
    test::UdpCatcher push;
    test::TestServices services{system, env.account(), env.config()};
    std::shared_ptr<test::EventRecorder> events = std::make_shared<test::EventRecorder>();
};

TEST_F(Commands, AnswerByEvent) {
    fake.setOpenNetworkSettingsResult(false);
    fake.setSwitchWifiOnResult(false, "no radio");
    // Event, arguments and the answer (null: the empty body).
    for (const auto& [event, args, answer] : std::vector<std::tuple<const char*, Json, Json>>{
             {"noSuchEvent", Json::array(), Json()},
             {"preconnect_enterConnectCenter", Json::array(), em(0, "Preconnect_enterConnectCenter success")},
             {"preconnect_disconnect", {"nobody"}, em(0, "Preconnect_disconnect success")},
             {"preconnect_connect", Json::array(), Json()},
             {"open", Json::array(), em(-1, "open fail")},
             {"enable", Json::array(), em(0, "enable wifi failed")},
             {"connectCenterEventCreate", "text", em(-10000, "Parameter error")},
             {"connectCenterEventCreate", {{"eventId", "1"}}, em(-10000, "Created failed")},  // no center answered
             {"historyPhoneChange", {{"k", "v"}}, em(-10000, "UNKNOWN")},
             {"QtAgree", Json::array(), em(0, "Close")},  // the window's answers: PhoneServer's
             {"QtRefuse", Json::array(), em(0, "Refuse")}})
        EXPECT_EQ(control(event, args), answer) << event << " " << args;
    // Only what owns a change publishes it: the connect center entry, then the scan.
    EXPECT_EQ(control("preconnect_startScan"), (Json{{"error", 0}, {"error_message", "preconnect_startScan success"},
                                                     {"data", Json::array()}}));
    EXPECT_EQ(events->take(), (Events{"PcsuiteEvent", "DeviceListUpdate"}));

    fake.setNetworkServices({{"Ethernet", "eth0", "aa:bb:cc:dd:ee:01"}, {"Wi-Fi", "wlan0", "aa:bb:cc:dd:ee:02"}});
    fake.setInterfaceAddresses(std::vector<InterfaceAddress>{{"eth0", "10.77.0.5", "255.255.255.0", true}});
    const Json adapters = control("queryAdapter")["data"];
    EXPECT_EQ(adapters["mac"], "aabbccddee02");
    EXPECT_EQ(adapters["wiredNet"], true);
    EXPECT_EQ(adapters["pc_ip"], Json::array({"10.77.0.5"}));
}

// Signing in keeps the phone number masked, asks the push client for its id and never logs
// the token; signing out asks nothing. Too few parameters or the wrong shape change nothing
// and still answer success. (Signing in and out end to end are PreconnectE2E's.)
TEST_F(Commands, AccountAndHistoryChanges) {
    const Json changed = em(0, "accountChange request success");
    EXPECT_EQ(control("accountChange", {"open-1", "secret-token-value", "13812345678", "/store"}), changed);
    EXPECT_EQ(env.account().get(&databaseParam::Phone), "138****678");
    EXPECT_EQ(Json::parse(push.receive(5s).value_or("null")), Json({{"cmd", "QUERY_CLIENT_ID"}, {"openId", "open-1"}}));
    EXPECT_EQ(test::todaysLog().find("secret-token-value"), std::string::npos);
    EXPECT_EQ(control("accountChange", {"", "", "", ""}), changed);

    env.account().set(&databaseParam::openid, "kept");
    events->take();
    for (const Json& args : {Json::array({"x", "y"}), Json("text"), Json({{"a", 1}}), Json::array()}) {
        EXPECT_EQ(control("accountChange", args), changed);
        EXPECT_EQ(env.account().get(&databaseParam::openid), "kept") << args;
    }
    EXPECT_TRUE(events->take().empty());
    EXPECT_FALSE(push.receive(200ms));

    // The history devices: phone and pad kept apart, other kinds ignored.
    for (const char* kind : {"phone", "pad", "watch"}) {
        EXPECT_EQ(control("historyPhoneChange", {std::string("ble-") + kind, kind}),
                  em(0, "historyPhoneChange request success"));
    }
    EXPECT_EQ(env.account().get(&databaseParam::historyPhoneId), "ble-phone");
    EXPECT_EQ(env.account().get(&databaseParam::historyPadId), "ble-pad");
}

// The held-link slot turns away the pre-connected connections by the type of the device it
// connects (connectSSDP's busy answer is ConnectE2E's); the other slot blocks neither. A failed
// attempt giving the slot back is PreconnectE2E's.
TEST_F(Commands, HeldLinkBusyAnswers) {
    auto phoneAsks = services.arbiter.tryAcquire(Kind::PhoneInitiated, "pad");
    for (const auto& [type, code] : {std::pair{"pad", -10015}, std::pair{"phone", -10014}}) {
        auto held = services.arbiter.tryAcquire(Kind::HeldLink, type);
        for (const char* event : {"preconnect_connect", "preconnect_preconnect-connect"})
            EXPECT_EQ(control(event, {"d"}), em(code, "PC_STATE_BUSY")) << event << " " << type;
    }
}

struct Client {
    int fd = -1;
    explicit Client(int port) : fd(test::dialLoopback(port)) { EXPECT_GE(fd, 0); }
    ~Client() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool send(const std::string& bytes) const {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Waits at most `wait` for bytes or the end; appends what came. False when nothing happened.
    bool readSome(std::string& into, bool& ended, std::chrono::milliseconds wait) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) ended = true;
        else into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Everything until the server closes, or what came by the deadline (`ended` false).
    std::string readToEnd(bool& ended, std::chrono::milliseconds timeout = 10s) const {
        std::string got;
        ended = false;
        const auto deadline = Clock::now() + timeout;
        while (!ended && Clock::now() < deadline)
            readSome(got, ended, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        return got;
    }
};

// The request for one command.
std::string post(const std::string& event) {
    const std::string body = R"({"event":")" + event + R"(","args":[]})";
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ControlConnections : public ::testing::Test {
protected:
    void SetUp() override {
        env.config().controlPort = 0;
        env.config().controlReadTimeout = 300ms;
        env.config().controlMaxBody = 1024;
        env.config().controlMaxConnections = 8;
        env.config().preconnectScanWait = 2s;  // preconnect_startScan: a command that blocks
        services.loop.start();
        ASSERT_TRUE(service.startHttpService());
    }
    void TearDown() override { service.stop(); }
    test::HermeticEnv env;
    FakePlatform fake;
    SystemInfo system{fake, env.config()};
    test::TestServices services{system, env.account(), env.config()};
    HttpService service{services.loop, services.context};
};

TEST_F(ControlConnections, BadInputIsAnsweredOrCutAndClosed) {
    // What is sent, whether one byte per 100 ms, and the answer's status line ("": closed
    // unanswered).
    for (const auto& [what, bytes, drip, answer] : std::vector<std::tuple<const char*, std::string, bool, std::string>>{
             {"garbage request line", "\x01\x02 garbage\r\n\r\n", false, "HTTP/1.1 400"},
             {"header over the limit", "GET / HTTP/1.1\r\nX-Pad: " + std::string(10000, 'a') + "\r\n\r\n", false,
              "HTTP/1.1 431"},
             {"one byte at a time", post("HeartBeat"), true, ""},
             {"silence", "", false, ""}}) {
        SCOPED_TRACE(what);
        Client client(service.port());
        std::string got;
        bool ended = false;
        std::size_t sent = 0;
        if (drip) {
            // A byte whenever 100 ms pass without the server closing: the request's deadline
            // (300 ms) cuts it long before the last byte.
            while (!ended && sent < bytes.size()) {
                if (!client.readSome(got, ended, 100ms)) client.send(bytes.substr(sent++, 1));
            }
            EXPECT_LT(sent, bytes.size());
        } else {
            client.send(bytes);
        }
        got += client.readToEnd(ended);
        EXPECT_TRUE(ended) << got;
        EXPECT_EQ(got.substr(0, answer.size()), answer) << got;
        if (!answer.empty()) {
            EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
        }
    }
}

// Idle connections are capped (the oldest make room), and quick commands are answered while
// long ones run, one of whose clients left; the client that stayed gets its answer.
TEST_F(ControlConnections, IdleConnectionsAreCappedAndLongCommandsBlockNoQuickOne) {
    bool ended = false;
    {
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Client>(service.port()));
        Client client(service.port());
        ASSERT_TRUE(client.send(post("HeartBeat")));
        EXPECT_NE(client.readToEnd(ended).find("\"Alive\""), std::string::npos);
        EXPECT_EQ(idle.front()->readToEnd(ended), "");
        EXPECT_TRUE(ended);
    }
    Client left(service.port());
    ASSERT_TRUE(left.send(post("preconnect_startScan")));
    Client scan(service.port());
    ASSERT_TRUE(scan.send(post("preconnect_startScan")));
    Client beat(service.port());
    ASSERT_TRUE(beat.send(post("HeartBeat")));
    EXPECT_NE(beat.readToEnd(ended).find("\"Alive\""), std::string::npos);
    std::string got;
    EXPECT_FALSE(scan.readSome(got, ended, 0ms)) << got;  // the scans still wait for their list
    left.close();
    got = scan.readToEnd(ended);
    EXPECT_TRUE(ended);
    EXPECT_NE(got.find("preconnect_startScan success"), std::string::npos) << got;
}

// One HeartBeat by curl, run as `user` (empty: as this process).
process::RunResult heartBeatAs(const std::string& user, int port) {
    std::vector<std::string> args;
    if (!user.empty()) args = {"--reuid=" + user, "--regid=nogroup", "--clear-groups", "curl"};
    const std::string body = R"({"event":"HeartBeat","args":[0]})";
    args.insert(args.end(), {"-q", "-sS", "--max-time", "10", "--data-binary", std::to_string(body.size()) + "#" + body,
                             "http://127.0.0.1:" + std::to_string(port) + "/"});
    auto result = process::run(user.empty() ? "curl" : "setpriv", args, 20s);
    EXPECT_TRUE(result.has_value());
    return result.value_or(process::RunResult{});
}

// Only processes of the service's own user (root here) are answered: another account's
// (nobody) gets the connection closed unanswered, one log line however often it tries, and
// does not disturb the service's own client.
TEST_F(ControlConnections, AnswersItsOwnUserOnlyAndLogsRefusalsOncePerMinute) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to run a client as nobody";
    for (int i = 0; i < 3; ++i) {
        const auto other = heartBeatAs("nobody", service.port());
        EXPECT_NE(other.exitStatus, 0);  // empty reply or reset: closed unanswered
        EXPECT_EQ(other.output, "");
    }
    EXPECT_EQ(test::occurrences(test::todaysLog(), "refused a control connection from uid 65534"), 1);
    const auto own = heartBeatAs("", service.port());
    EXPECT_EQ(own.exitStatus, 0);
    EXPECT_NE(own.output.find("\"Alive\""), std::string::npos) << own.output;
}

}  // namespace
}  // namespace kesu
