#include "control/HttpService.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <list>

#include "control/PeerGate.h"
#include "control/RequestHandle.h"
#include "control/RequestParse.h"
#include "control/ResponseHandler.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Log.h"
#include "core/Text.h"

namespace kesu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Requests served on one kept-alive connection before it is closed.
constexpr int kMaxRequestsPerConnection = 100;

}  // namespace

// One listener and its connections; lives on the loop, kept alive by its coroutines.
struct HttpService::Server : std::enable_shared_from_this<Server> {
    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
        beast::tcp_stream stream;
        bool idle = true;     // waiting for a request (no command under way)
        bool closed = false;  // evicted or stopped: what it still does is dropped
        std::list<std::shared_ptr<Connection>>::iterator at;
    };

    Server(HttpService& o, const Config& config)
        : owner(o), acceptor(o.loop_.context()), retry(o.loop_.context()), maxBody(config.controlMaxBody),
          timeout(config.controlReadTimeout),
          maxConnections(config.controlMaxConnections == 0 ? 1 : config.controlMaxConnections) {}

    HttpService& owner;
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // pause after a failed accept (out of descriptors)
    PeerGate gate;
    const std::size_t maxBody;
    const std::chrono::milliseconds timeout;
    const std::size_t maxConnections;
    bool stopped = false;
    // Oldest idle first: a connection moves to the back whenever it turns idle.
    std::list<std::shared_ptr<Connection>> connections;

    void countChanged() { owner.connectionsChanged(connections.size()); }

    void close(Connection& c) {
        if (c.closed) return;
        c.closed = true;
        beast::error_code ignored;
        c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c.stream.close();
        connections.erase(c.at);
        countChanged();
    }

    void stop() {
        stopped = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        while (!connections.empty()) {
            const auto c = connections.front();
            close(*c);
        }
    }

    void markIdle(Connection& c, bool idle) {
        c.idle = idle;
        if (idle) connections.splice(connections.end(), connections, c.at);
    }

    // Room for one more connection: at the cap the oldest idle one is closed; false when
    // every connection has a command under way.
    bool makeRoom() {
        if (connections.size() < maxConnections) return true;
        for (const auto& c : connections) {
            if (c->idle) {
                const auto oldest = c;
                close(*oldest);
                return true;
            }
        }
        return false;
    }

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        while (!stopped) {
            auto [error, socket] = co_await acceptor.async_accept(kTuple);
            if (stopped) co_return;
            if (error) {
                retry.expires_after(std::chrono::milliseconds(100));
                co_await retry.async_wait(kTuple);
                continue;
            }
            // Only processes of this service's own user (or root) are answered: the API
            // carries access tokens and switches the signed-in account.
            if (!gate.admit(socket.native_handle()) || !makeRoom()) {
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            socket.set_option(tcp::no_delay(true), error);  // the answer goes out at once
            auto c = std::make_shared<Connection>(std::move(socket));
            c->at = connections.insert(connections.end(), c);
            countChanged();
            asio::co_spawn(acceptor.get_executor(), session(c), asio::detached);
        }
    }

    // Answers a request that could not be read, then closes once the client has stopped
    // sending (or the deadline passed), so that the answer is not lost to a reset.
    asio::awaitable<void> refuse(std::shared_ptr<Connection> c, unsigned status, beast::flat_buffer& buffer) {
        http::response<http::empty_body> res{static_cast<http::status>(status), 11};
        res.keep_alive(false);
        res.prepare_payload();
        c->stream.expires_after(timeout);
        auto [error, written] = co_await http::async_write(c->stream, res, kTuple);
        if (error || c->closed) co_return;
        c->stream.socket().shutdown(tcp::socket::shutdown_send, error);
        for (;;) {
            buffer.clear();
            auto [readError, n] = co_await c->stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
            if (readError || c->closed) co_return;
        }
    }

    asio::awaitable<void> session(std::shared_ptr<Connection> c) {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        for (int served = 0; served < kMaxRequestsPerConnection && !c->closed; ++served) {
            markIdle(*c, true);
            control::RequestParser parser;
            control::applyLimits(parser, maxBody);
            // One deadline for the whole request, however slowly its bytes come.
            c->stream.expires_after(timeout);
            auto [error, n] = co_await http::async_read_header(c->stream, buffer, parser, kTuple);
            if (!error && !c->closed && parser.get()[http::field::expect] == "100-continue") {
                http::response<http::empty_body> goOn{http::status::continue_, 11};
                std::tie(error, n) = co_await http::async_write(c->stream, goOn, kTuple);
            }
            if (!error && !c->closed && !parser.is_done())
                std::tie(error, n) = co_await http::async_read(c->stream, buffer, parser, kTuple);
            if (c->closed) break;
            if (error) {
                if (const unsigned status = control::statusForReadError(error)) co_await refuse(c, status, buffer);
                break;
            }
            markIdle(*c, false);
            c->stream.expires_never();
            auto request = parser.release();
            std::string body = co_await answer(std::move(request.body()));
            if (c->closed) break;  // the answer is dropped

            const bool keep = request.keep_alive() && served + 1 < kMaxRequestsPerConnection;
            http::response<http::string_body> res{http::status::ok, request.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = std::move(body);
            res.keep_alive(keep);
            if (keep) {
                const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
                res.set("Keep-Alive", "timeout=" + std::to_string(seconds) +
                                          ", max=" + std::to_string(kMaxRequestsPerConnection - served - 1));
            }
            res.prepare_payload();
            c->stream.expires_after(timeout);
            std::tie(error, n) = co_await http::async_write(c->stream, res, kTuple);
            if (error || !keep) break;
        }
        if (!c->closed) {
            beast::error_code ignored;
            c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            close(*c);
        }
    }

    // The answer body for a request body; a command that still blocks runs on a worker.
    asio::awaitable<std::string> answer(std::string body) {
        const std::optional<requestObj> request = decode(body);
        body.clear();
        if (!request) co_return std::string();
        std::string text = co_await ResponseHandler::respond(*request, owner.blocking_);
        co_return text::lengthPrefixed(text);
    }
};

HttpService::HttpService(EventLoop& loop)
    : loop_(loop), blocking_(static_cast<std::size_t>(std::max(1, Config::current().controlThreads))) {}

HttpService::~HttpService() { stop(); }

std::optional<requestObj> HttpService::decode(const std::string& body) {
    try {
        requestObj request;
        const std::string text = ResponseHandler::switchUint8ArrToString(body);
        if (!text.empty()) request = RequestHandle().format(text);
        return request;
    } catch (const std::exception& e) {
        Log::mPrintlog(std::string("[httpService] request failed: ") + e.what());
        return std::nullopt;
    }
}

std::string HttpService::handleBody(const std::string& body) {
    const std::optional<requestObj> request = decode(body);
    if (!request) return {};
    return text::lengthPrefixed(ResponseHandler::answer(*request));
}

bool HttpService::startHttpService() {
    const std::optional<bool> started = loop_.call([this]() -> bool {
        if (server_) return true;
        const Config& config = Config::current();
        auto server = std::make_shared<Server>(*this, config);
        beast::error_code error;
        // IPv4 on the loopback address only: the API can change the signed-in account.
        const auto address = asio::ip::make_address_v4(config.controlHost, error);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(config.controlPort));
        if (!error) server->acceptor.open(tcp::v4(), error);
        // Plain SO_REUSEADDR: a second listener must never share the port.
        if (!error) server->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) server->acceptor.bind(endpoint, error);
        if (!error) server->acceptor.listen(tcp::acceptor::max_listen_connections, error);
        if (error) {
            std::printf("[httpService]Run error as %s\n", error.message().c_str());
            std::fflush(stdout);
            return false;
        }
        const int bound = server->acceptor.local_endpoint().port();
        server_ = server;
        asio::co_spawn(loop_.executor(), server->acceptLoop(), asio::detached);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            port_ = bound;
        }
        Log::mPrintlog("[httpService]Run succ ");
        return true;
    });
    return started.value_or(false);
}

void HttpService::stop() {
    loop_.call([this] {
        if (!server_) return;
        server_->stop();
        server_.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = 0;
    });
}

bool HttpService::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_ != 0;
}

int HttpService::port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

std::size_t HttpService::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool HttpService::waitForConnectionsAtMost(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return connectionsChanged_.wait_for(lock, timeout, [&] { return connections_ <= count; });
}

void HttpService::connectionsChanged(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_ = count;
    connectionsChanged_.notify_all();
}

}  // namespace kesu
