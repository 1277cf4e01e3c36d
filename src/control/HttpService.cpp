#include "control/HttpService.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <list>
#include <vector>

#include "control/CommandContext.h"
#include "control/PeerGate.h"
#include "control/RequestHandle.h"
#include "control/RequestParse.h"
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

using Clock = asio::steady_timer::clock_type;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Writes `message` on `socket` (in non-blocking mode): at once from here when the socket
// takes it all, which a short answer on an idle connection does; what is left, on the loop.
template <bool isRequest, class Body>
asio::awaitable<beast::error_code> send(tcp::socket& socket, http::message<isRequest, Body>& message) {
    http::serializer<isRequest, Body> serializer(message);
    beast::error_code error;
    http::write(socket, serializer, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        auto [later, n] = co_await http::async_write(socket, serializer, kTuple);
        error = later;
    }
    co_return error;
}

// Reads into `parser` until its header (`headerOnly`) or its whole request is in. Bytes
// already buffered are parsed first, the socket (in non-blocking mode) is read only when they
// do not finish the request, and waited on only when it has nothing; `waitFirst` waits before
// the first read (a kept-alive connection whose client has its answer only now). The composed
// read would post its completion twice per request, and each post costs the loop another poll
// of its sockets. Errors are those of the composed read: the parser's, end_of_stream when the
// client closed before a byte, partial_message when it closed inside one.
asio::awaitable<beast::error_code> readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                               control::RequestParser& parser, bool headerOnly, bool waitFirst) {
    constexpr std::size_t kReadChunk = 64 * 1024;
    const auto done = [&] { return headerOnly ? parser.is_header_done() : parser.is_done(); };
    beast::error_code error;
    for (;;) {
        while (buffer.size() > 0 && !done()) {
            const std::size_t used = parser.put(buffer.data(), error);
            buffer.consume(used);
            if (error == http::error::need_more) {
                error = {};
                break;
            }
            if (error) co_return error;
            if (used == 0) break;
        }
        if (done()) co_return error;
        if (!waitFirst) {
            const std::size_t n = socket.read_some(buffer.prepare(kReadChunk), error);
            buffer.commit(n);
            if (!error) continue;
            if (error == asio::error::eof) {
                if (parser.got_some()) parser.put_eof(error);
                else error = http::error::end_of_stream;
                co_return error ? error : beast::error_code(http::error::partial_message);
            }
            if (error != asio::error::would_block && error != asio::error::try_again) co_return error;
        }
        waitFirst = false;
        std::tie(error) = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
        if (error) co_return error;
    }
}

}  // namespace

// One listener and its connections; lives on the loop, kept alive by its coroutines.
struct HttpService::Server : std::enable_shared_from_this<Server> {
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
        tcp::socket socket;
        // The request (or answer) under way must be through by `deadline`; kNoDeadline while
        // a command runs. Moving it costs nothing: the watchdog wakes by the old deadline,
        // which is never later than a new one, and looks again.
        asio::steady_timer watchdog;
        Clock::time_point deadline = kNoDeadline;
        bool idle = true;     // waiting for a request (no command under way)
        bool closed = false;  // evicted or stopped: what it still does is dropped
        std::list<std::shared_ptr<Connection>>::iterator at;
    };

    Server(HttpService& o, const Config& config)
        : owner(o), acceptor(o.loop_.context()), retry(o.loop_.context()), maxBody(config.controlMaxBody),
          timeout(config.controlReadTimeout),
          maxConnections(config.controlMaxConnections == 0 ? 1 : config.controlMaxConnections) {
        // The Keep-Alive header of the answer to each request of a connection, made once.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
        for (int served = 0; served + 1 < kMaxRequestsPerConnection; ++served)
            keepAlive.push_back("timeout=" + std::to_string(seconds) +
                                ", max=" + std::to_string(kMaxRequestsPerConnection - served - 1));
    }

    HttpService& owner;
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // pause after a failed accept (out of descriptors)
    PeerGate gate;
    const std::size_t maxBody;
    const std::chrono::milliseconds timeout;
    const std::size_t maxConnections;
    std::vector<std::string> keepAlive;  // by requests served before
    bool stopped = false;
    // Oldest idle first: a connection moves to the back whenever it turns idle.
    std::list<std::shared_ptr<Connection>> connections;

    void close(Connection& c) {
        if (c.closed) return;
        c.closed = true;
        c.watchdog.cancel();
        beast::error_code ignored;
        c.socket.close(ignored);  // no other process holds it: launched programs get no sockets
        connections.erase(c.at);
    }

    void setDeadline(Connection& c) { c.deadline = Clock::now() + timeout; }

    // Closes the connection once its deadline has passed; with no deadline (a command runs)
    // it looks again one time-out later.
    asio::awaitable<void> watch(std::shared_ptr<Connection> c) {
        auto self = shared_from_this();
        while (!c->closed) {
            const auto now = Clock::now();
            if (c->deadline <= now) {
                close(*c);
                co_return;
            }
            c->watchdog.expires_at(c->deadline == kNoDeadline ? now + timeout : c->deadline);
            co_await c->watchdog.async_wait(kTuple);
        }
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
        beast::error_code error;
        // The address connections are accepted on, when the listener has only one.
        tcp::endpoint listening = acceptor.local_endpoint(error);
        while (!stopped) {
            tcp::socket socket(acceptor.get_executor());
            tcp::endpoint client;
            std::tie(error) = co_await acceptor.async_accept(socket, client, kTuple);
            if (stopped) co_return;
            if (error) {
                retry.expires_after(std::chrono::milliseconds(100));
                co_await retry.async_wait(kTuple);
                continue;
            }
            // Only processes of this service's own user (or root) are answered: the API
            // carries access tokens and switches the signed-in account.
            const tcp::endpoint ours =
                listening.address().is_unspecified() ? socket.local_endpoint(error) : listening;
            if (!ours.address().is_v4() || !client.address().is_v4() ||
                !gate.admit(*reinterpret_cast<const sockaddr_in*>(ours.data()),
                            *reinterpret_cast<const sockaddr_in*>(client.data())) ||
                !makeRoom()) {
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            socket.set_option(tcp::no_delay(true), error);  // the answer goes out at once
            socket.non_blocking(true, error);                 // for send()
            auto c = std::make_shared<Connection>(std::move(socket));
            c->at = connections.insert(connections.end(), c);
            setDeadline(*c);
            asio::co_spawn(acceptor.get_executor(), watch(c), asio::detached);
            asio::co_spawn(acceptor.get_executor(), session(c), asio::detached);
        }
    }

    // Answers a request that could not be read, then closes once the client has stopped
    // sending (or the deadline passed), so that the answer is not lost to a reset.
    asio::awaitable<void> refuse(std::shared_ptr<Connection> c, unsigned status, beast::flat_buffer& buffer) {
        http::response<http::empty_body> res{static_cast<http::status>(status), 11};
        res.keep_alive(false);
        res.prepare_payload();
        setDeadline(*c);
        beast::error_code error = co_await send(c->socket, res);
        if (error || c->closed) co_return;
        c->socket.shutdown(tcp::socket::shutdown_send, error);
        for (;;) {
            buffer.clear();
            auto [readError, n] = co_await c->socket.async_read_some(buffer.prepare(64 * 1024), kTuple);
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
            setDeadline(*c);
            beast::error_code error =
                co_await readRequest(c->socket, buffer, parser, true, served > 0 && buffer.size() == 0);
            if (!error && !c->closed && parser.get()[http::field::expect] == "100-continue") {
                http::response<http::empty_body> goOn{http::status::continue_, 11};
                error = co_await send(c->socket, goOn);
            }
            if (!error && !c->closed && !parser.is_done())
                error = co_await readRequest(c->socket, buffer, parser, false, false);
            if (c->closed) break;
            if (error) {
                if (const unsigned status = control::statusForReadError(error)) co_await refuse(c, status, buffer);
                break;
            }
            markIdle(*c, false);
            c->deadline = kNoDeadline;
            auto request = parser.release();
            std::string body = co_await answer(std::move(request.body()));
            if (c->closed) break;  // the answer is dropped

            const bool keep = request.keep_alive() && served + 1 < kMaxRequestsPerConnection;
            http::response<http::string_body> res{http::status::ok, request.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = std::move(body);
            res.keep_alive(keep);
            if (keep) res.set("Keep-Alive", keepAlive[static_cast<std::size_t>(served)]);
            res.prepare_payload();
            setDeadline(*c);
            error = co_await send(c->socket, res);
            if (error || !keep) break;
        }
        close(*c);
    }

    // The answer body for a request body; a command that still blocks runs on a worker.
    asio::awaitable<std::string> answer(std::string body) {
        std::optional<ControlRequest> request = RequestHandle::decode(body);
        body.clear();
        if (!request) co_return std::string();
        std::string text = co_await owner.commands_.respond(std::move(*request));
        co_return text::lengthPrefixed(text);
    }
};

HttpService::HttpService(EventLoop& loop, const CommandContext& commands)
    : loop_(loop), config_(commands.config), commands_(commands) {}

HttpService::~HttpService() { stop(); }

bool HttpService::startHttpService() {
    const std::optional<bool> started = loop_.call([this]() -> bool {
        if (server_) return true;
        const Config& config = config_;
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

int HttpService::port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

}  // namespace kesu
