// The outbound HTTP client against a real stub server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "pcsuite/RequestBase.h"
#include "support/Await.h"
#include "unit/pcsuite/StubFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using test::CannedAnswer;

const Json kTimeout{{"error", "timeout"}};

Json httpPost(std::string base, std::string path, std::optional<std::string> body, RequestBase::Headers headers,
              int& status, std::string& msg) {
    return test::awaitHere(RequestBase::httpAsync(std::move(base), std::move(path), std::move(body), MethodType::post,
                                                  std::move(headers), status, msg));
}

// A server on loopback that accepts connections and never answers.
struct SilentServer {
    explicit SilentServer(boost::asio::io_context& io) : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"; }
    boost::asio::ip::tcp::acceptor acceptor;
};

class RequestBaseTest : public test::StubPcsuiteTest {
protected:
    // A POST without body or headers to `path` on the stub.
    Json post(const std::string& path, int& status, std::string& msg) {
        return httpPost(stub.baseUrl(), path, std::nullopt, {}, status, msg);
    }
};

TEST_F(RequestBaseTest, EmptyOrNonJsonAnswersGiveTimeoutWithTheHttpStatus) {
    struct Case {
        CannedAnswer answer;
        std::string expectedMsg;
    };
    const std::vector<Case> cases{
        {{200, ""}, "caller"},                 // nothing to read: the caller's msg stays
        {{202, "not json", "text/plain"}, "not json"},
        {{200, "{}"}, "{}"},                   // an empty object is no answer either
        {{500, "\xff\xfe{", "text/plain"}, "caller"},  // not UTF-8: read as empty
    };
    for (const auto& c : cases) {
        stub.setAnswer("/x", c.answer);
        int status = -1;
        std::string msg = "caller";
        EXPECT_EQ(post("x", status, msg), kTimeout) << c.answer.body;
        EXPECT_EQ(status, c.answer.status) << c.answer.body;
        EXPECT_EQ(msg, c.expectedMsg) << c.answer.body;
    }
}

TEST_F(RequestBaseTest, NoResponseKeepsTheCallersStatusAndMsg) {
    int status = 77;
    std::string msg = "keep";
    // A server that never answers: given up at the request's limit. (A center that is down or
    // answers too much is ConnectCenterRequestTest's.)
    boost::asio::io_context io;
    SilentServer silent(io);
    env.config().httpRequestTimeout = 200ms;
    EXPECT_EQ(httpPost(silent.url(), "slow", std::nullopt, {}, status, msg), kTimeout);
    EXPECT_TRUE(test::logged("[RequestBase][http] Invalid response, path: slow error is: answer: no complete answer in time"));
    EXPECT_EQ(httpPost("127.0.0.1:9/", "x", std::nullopt, {}, status, msg), kTimeout);  // malformed URL
    EXPECT_EQ(status, 77);
    EXPECT_EQ(msg, "keep");
}

// Exchanges on one thread do not hold each other up: a fast one completes while a slow one
// still waits for its answer.
TEST_F(RequestBaseTest, AnExchangeWaitingOnTheLoopDoesNotHoldTheNext) {
    boost::asio::io_context io;
    SilentServer slowServer(io);
    boost::asio::ip::tcp::socket held(io);
    slowServer.acceptor.async_accept(held, [](boost::system::error_code) {});
    std::optional<RequestBase::Answer> slow, fast;
    bool slowWaitedMeanwhile = false;
    boost::asio::co_spawn(io, RequestBase::exchangeAsync(slowServer.url(), "POST", "{}", {}, 60s),
                          [&](std::exception_ptr, RequestBase::Answer answer) { slow = std::move(answer); });
    boost::asio::co_spawn(io, RequestBase::exchangeAsync(stub.baseUrl() + "fast", "POST", "{}", {}, 60s),
                          [&](std::exception_ptr, RequestBase::Answer answer) {
                              fast = std::move(answer);
                              slowWaitedMeanwhile = !slow.has_value();
                              // The slow server hangs up, which ends the slow exchange.
                              slowServer.acceptor.close();
                              held.close();
                          });
    io.run();
    ASSERT_TRUE(fast && slow);
    EXPECT_TRUE(fast->responded);
    EXPECT_EQ(fast->status, 200);
    EXPECT_TRUE(slowWaitedMeanwhile);
    EXPECT_FALSE(slow->responded);
}

TEST(RequestBaseMask, CredentialsAreMaskedForTheLog) {
    const std::string masked = RequestBase::maskForLog(R"({"userId":"u1","token":"abcdefghijklmnop","n":{"accessToken":"qrstuvwxyz123"}})");
    EXPECT_EQ(masked.find("abcdefghijklmnop"), std::string::npos);
    EXPECT_EQ(masked.find("qrstuvwxyz123"), std::string::npos);
    EXPECT_NE(masked.find("abc****nop"), std::string::npos);
    EXPECT_NE(masked.find("\"u1\""), std::string::npos);
    // Framed texts too; texts without credentials stay byte for byte.
    EXPECT_EQ(RequestBase::maskForLog(R"(40#{"event":"x","token":"abcdefghijklmnop"})").find("abcdefghijklmnop"),
              std::string::npos);
    EXPECT_EQ(RequestBase::maskForLog(R"({ "b":1, "a":2 })"), R"({ "b":1, "a":2 })");
    // A short credential is hidden whole; in a text that is not JSON, "name=value" and
    // "name: value" pairs are masked and the rest stays.
    EXPECT_EQ(RequestBase::maskForLog(R"({"token":"abc12"})"), R"({"token":"****"})");
    EXPECT_EQ(RequestBase::maskForLog("denied token=abcdefghijklmnop&x=1, Password: \"s3cr3t\" end"),
              "denied token=abc****nop&x=1, Password: \"****\" end");
}

}  // namespace
}  // namespace kesu
