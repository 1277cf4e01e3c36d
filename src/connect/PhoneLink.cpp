/*
 * Performs each link operation first as a non-blocking call. Only when the socket would block does
 * it await an asynchronous operation raced against a timer through beforeDeadline. Received bytes
 * pass through the FrameCutter, so readFrame can hand out frames from any split of the stream.
 * shut() closes the socket and cancels both timers. Every wait checks shut_ after resuming, so a
 * shut link reports itself as shut rather than as a timeout or socket error.
 */
#include "connect/PhoneLink.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/Log.h"

namespace kesu {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;
// Operations complete with their error_code in a tuple instead of throwing, so each result is
// checked by hand.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

PhoneLink::PhoneLink(const boost::asio::any_io_executor& executor, std::size_t maxFrameBody)
    : socket_(executor), readTimer_(executor), writeTimer_(executor), cutter_(maxFrameBody) {}

PhoneLink::PhoneLink(boost::asio::ip::tcp::socket socket, std::size_t maxFrameBody)
    : socket_(std::move(socket)),
      readTimer_(socket_.get_executor()),
      writeTimer_(socket_.get_executor()),
      cutter_(maxFrameBody) {
    // A socket that is not open leaves the link unconnected, with empty addresses and zero ports.
    if (socket_.is_open()) adopt();
}

void PhoneLink::adopt() {
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);  // reads and writes first try without waiting
    const auto peer = socket_.remote_endpoint(ignored);
    const auto local = socket_.local_endpoint(ignored);
    peerAddress_ = peer.address().to_string();
    peerPort_ = peer.port();
    localAddress_ = local.address().to_string();
    localPort_ = local.port();
    connected_ = true;
}

// operator|| runs both operations and cancels the loser. Index 0 of the variant holds the
// operation's own result, and the timer winning means the deadline passed.
template <class T>
boost::asio::awaitable<std::optional<T>> PhoneLink::beforeDeadline(boost::asio::awaitable<T> operation, boost::asio::steady_timer& timer,
                                                            Clock::time_point deadline) {
    if (deadline == kNoDeadline) co_return co_await std::move(operation);
    timer.expires_at(deadline);
    auto first = co_await (std::move(operation) || timer.async_wait(kTuple));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

// Keep-alive is switched on first, and false comes back if any of the four options fails.
bool PhoneLink::enableKeepAlive(int idleSeconds, int intervalSeconds, int probes) {
    if (!socket_.is_open()) return false;
    boost::system::error_code ec;
    socket_.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (ec) return false;
    const int fd = socket_.native_handle();
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

void PhoneLink::shut() {
    // exchange makes every call after the first return at once, so the socket is closed only once.
    if (shut_.exchange(true)) return;
    connected_ = false;
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);  // pending operations end with operation_aborted
    readTimer_.cancel();
    writeTimer_.cancel();
}

boost::asio::awaitable<bool> PhoneLink::connect(std::string ip, std::uint16_t port, Clock::time_point deadline,
                                         std::string& error) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(ip, ec);
    if (ec) {
        error = "not a numeric address: " + ip;
        co_return false;
    }
    // A link shut before connect() would otherwise be opened by async_connect again.
    if (shut_) {
        error = "closed before connecting";
        co_return false;
    }
    if (socket_.is_open()) {
        error = "already connected";
        co_return false;
    }
    // After shut() the connect and the timer both end, possibly with the timer first. That is why
    // shut_ is checked before the timeout.
    const auto connected =
        co_await beforeDeadline(socket_.async_connect({address, port}, kTuple), writeTimer_, deadline);
    if (shut_) {
        error = "closed while connecting";
        co_return false;
    }
    if (!connected) {
        error = "connect timed out";
        co_return false;
    }
    if (const auto [connectError] = *connected; connectError) {
        error = connectError.message();
        co_return false;
    }
    adopt();
    co_return true;
}

boost::asio::awaitable<bool> PhoneLink::writeAll(const Bytes& data, Clock::time_point deadline, std::string& error) {
    if (!socket_.is_open() || !connected_) {
        error = "not connected";
        co_return false;
    }
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto rest = boost::asio::buffer(data.data() + sent, data.size() - sent);
        boost::system::error_code ec;
        // Tries to write synchronously first; only would_block leads to an awaited write.
        std::size_t n = socket_.write_some(rest, ec);
        if (ec == boost::asio::error::would_block) {
            const auto written = co_await beforeDeadline(socket_.async_write_some(rest, kTuple), writeTimer_, deadline);
            if (shut_) {
                error = "closed while writing";
                co_return false;
            }
            if (!written) {
                // When nothing went out, no partial frame is on the wire, so the link is left open
                // for a later write.
                if (sent == 0) {
                    error = "write timed out";
                } else {
                    error = "sent only " + std::to_string(sent) + " of " + std::to_string(data.size()) +
                            " bytes in time, closing the link";
                    shut();
                }
                co_return false;
            }
            std::tie(ec, n) = *written;
        }
        sent += n;
        if (ec && ec != boost::asio::error::would_block) {
            error = shut_ ? "closed while writing" : ec.message();
            // Marking the link unconnected makes later writes fail at once with "not connected".
            connected_ = false;
            co_return false;
        }
    }
    co_return true;
}

boost::asio::awaitable<PhoneLink::Read> PhoneLink::readFrame(Bytes& frame, Clock::time_point deadline) {
    for (;;) {
        // Frames already buffered, including those received before the peer closed, are handed out
        // before the socket is touched.
        auto next = cutter_.next();
        if (const std::size_t dropped = cutter_.takeDropped(); dropped > 0) {
            const bool oversized = cutter_.takeOversized();
            Log::mPrintlog("[PhoneLink::readFrame] " + peerAddress_ + " dropped " + std::to_string(dropped) +
                             " bytes that are not a phone frame" +
                             (oversized ? " (a frame announced a body above " +
                                              std::to_string(cutter_.maxBody()) + " bytes)"
                                        : std::string()));
        }
        if (next) {
            frame = std::move(*next);
            co_return Read::Frame;
        }
        if (shut_) co_return Read::Shut;
        if (peerClosed_ || !socket_.is_open()) {
            // A partial frame can no longer be completed once the peer has closed, so it is logged
            // and discarded.
            if (const std::size_t rest = cutter_.buffered(); rest > 0) {
                Log::mPrintlog("[PhoneLink::readFrame] " + peerAddress_ + " dropped " + std::to_string(rest) +
                                 " bytes of an unfinished frame");
                cutter_.clear();
            }
            co_return Read::Closed;
        }
        boost::system::error_code ec;
        // A synchronous read first takes whatever bytes are already waiting. The timer is set only
        // when the socket has nothing yet.
        std::size_t n = socket_.read_some(boost::asio::buffer(chunk_), ec);
        if (ec == boost::asio::error::would_block) {
            const auto got = co_await beforeDeadline(socket_.async_read_some(boost::asio::buffer(chunk_), kTuple),
                                                     readTimer_, deadline);
            if (shut_) co_return Read::Shut;
            if (!got) co_return Read::TimedOut;
            std::tie(ec, n) = *got;
        }
        // Bytes read are fed before the error is examined, so none are lost.
        if (n > 0) cutter_.feed(chunk_.data(), n);
        if (!ec) continue;
        // eof is the peer's orderly close and leaves readError_ "". The loop then hands out any
        // frames still buffered and returns Closed.
        if (ec != boost::asio::error::eof) readError_ = ec.message();
        peerClosed_ = true;
        connected_ = false;
    }
}

}  // namespace kesu
