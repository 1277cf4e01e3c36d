// The control server on loopback, spoken to with raw sockets: what bad input gets, the
// connection cap, long commands beside quick ones, and clients of another user. Hostile bodies
// from outside (a body over the limit among them) are ServiceE2E's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "control/HttpService.h"
#include "core/EventLoop.h"
#include "core/Process.h"
#include "unit/TestServices.h"
#include "unit/UnitHelpers.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    explicit Client(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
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
    test::TestServices services;
    HttpService service{services.loop, services.context};
};

TEST_F(ControlConnections, BadInputIsAnsweredOrCutAndClosed) {
    struct Case {
        const char* what;
        std::string bytes;
        bool drip;           // one byte per 100 ms
        const char* answer;  // the status line's start; "" for closed unanswered
    };
    const std::vector<Case> cases = {
        {"garbage request line", "\x01\x02 garbage\r\n\r\n", false, "HTTP/1.1 400"},
        {"header over the limit", "GET / HTTP/1.1\r\nX-Pad: " + std::string(10000, 'a') + "\r\n\r\n", false,
         "HTTP/1.1 431"},
        {"one byte at a time", post("HeartBeat"), true, ""},
        {"silence", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(service.port());
        std::string got;
        bool ended = false;
        std::size_t sent = 0;
        if (c.drip) {
            // A byte whenever 100 ms pass without the server closing: the request's deadline
            // (300 ms) cuts it long before the last byte.
            while (!ended && sent < c.bytes.size()) {
                if (!client.readSome(got, ended, 100ms)) client.send(c.bytes.substr(sent++, 1));
            }
            EXPECT_LT(sent, c.bytes.size());
        } else {
            client.send(c.bytes);
        }
        got += client.readToEnd(ended);
        EXPECT_TRUE(ended) << got;
        EXPECT_EQ(got.substr(0, std::string(c.answer).size()), c.answer) << got;
        if (*c.answer != '\0') {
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
    const std::string log = test::todaysLog(), refused = "refused a control connection from uid 65534";
    EXPECT_EQ(log.find(refused, log.find(refused) + 1), std::string::npos);
    EXPECT_NE(log.find(refused), std::string::npos);
    const auto own = heartBeatAs("", service.port());
    EXPECT_EQ(own.exitStatus, 0);
    EXPECT_NE(own.output.find("\"Alive\""), std::string::npos) << own.output;
}

}  // namespace
}  // namespace kesu
