/*
 * Listens for phones and gives each accepted socket a PhoneLink and one coroutine that reads a
 * single request frame, answers busy or hands the request to LaunchService, and then ends. links_
 * is touched only on the loop, while openLinks_ mirrors its size under countMutex_ so that stop()
 * on another thread can wait on countChanged_ for the handlers to finish. openListener() and
 * stop() are serialised by lifecycleMutex_ and do their socket work through loop_.call. The accept
 * chain re-arms itself after each socket and after a short delay on errors, and it ends once the
 * acceptor is closed.
 */
#include "connect/SocketServer.h"

#include <boost/asio/co_spawn.hpp>

#include "connect/ConnectMessage.h"
#include "connect/PhoneExchange.h"
#include "connect/PhoneFrame.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Json.h"
#include "core/Text.h"
#include "connect/ConnectionArbiter.h"
#include "core/Log.h"

namespace kesu {

namespace {

using namespace std::chrono_literals;

// How long stop() waits for the links' handlers to notice: they end at once unless a request
// to the PC suite is under way, which its own time-out bounds.
constexpr auto kStopWait = 60s;

}  // namespace

SocketServer::SocketServer(EventLoop& loop, ConnectionArbiter& arbiter, AllowWindowAnswers& answers,
                           SystemInfo& system, const SharedDatabaseParam& account, const Config& config)
    : loop_(loop),
      arbiter_(arbiter),
      system_(system),
      account_(account),
      config_(config),
      launch_(loop, answers, account, config),
      acceptor_(loop.context()),
      retryTimer_(loop.context()) {}

SocketServer::~SocketServer() { stop(); }

bool SocketServer::openListener() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    // A second call while listening does nothing and still reports success.
    if (listening_) return true;
    // Socket work runs on the loop; an empty result from loop_.call counts as not listening.
    const bool opened = loop_.call([this] {
        const Config& config = config_;
        boost::system::error_code ec;
        boost::asio::ip::tcp::endpoint endpoint;
        // Range-checked before the cast, which would otherwise wrap, e.g. 70000 into port 4464.
        if (config.phoneServerPort < 0 || config.phoneServerPort > 65535) {
            ec = boost::asio::error::invalid_argument;
        } else {
            endpoint = {boost::asio::ip::make_address(config.phoneServerHost, ec),
                        static_cast<unsigned short>(config.phoneServerPort)};
        }
        if (!ec) acceptor_.open(endpoint.protocol(), ec);
        // Lets the port be bound again right after a stop, while old connections on it may still
        // linger.
        if (!ec) acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
        // Read back from the socket, so a configured port of 0 reports the port the system chose.
        if (!ec) port_ = acceptor_.local_endpoint(ec).port();
        // Any failing step closes the acceptor, so the next openListener() starts from a closed
        // socket.
        if (ec) {
            Log::mPrintlog("[ConnectStatusGet] Error! Server failed to connect as an error get: " + ec.message());
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            port_ = 0;
            return false;
        }
        Log::mPrintlog("[ConnectStatusGet] Server Socket is open and wait client's connect request");
        // Called before the first accept, so no link is handled before launch_ is resumed.
        launch_.resume();
        startAccept();
        return true;
    }).value_or(false);
    // Stored only after the loop call returns, still under lifecycleMutex_.
    listening_ = opened;
    return opened;
}

void SocketServer::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    // Makes stop() a no-op when not listening, e.g. when the destructor runs after an explicit
    // stop().
    if (!listening_) return;
    listening_ = false;
    loop_.call([this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        retryTimer_.cancel();
        port_ = 0;
        // No new link can arrive now; end the open ones wherever they wait.
        for (const auto& link : links_) link->shut();
    });
    // Called outside the loop call, after the listener and the links were shut.
    launch_.stopWaits();
    // The handlers finish on the loop; there is nothing to wait for when it does not run.
    if (loop_.running() && !loop_.inLoop() && !waitForNoLinks(kStopWait))
        Log::mPrintlog("[SocketServer] " + std::to_string(linkCount()) + " links still ending after stop");
    Log::mPrintlog("[SocketServer] stopped listening for phones");
}

std::size_t SocketServer::linkCount() const {
    std::lock_guard<std::mutex> lock(countMutex_);
    return openLinks_;
}

bool SocketServer::waitForNoLinks(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(countMutex_);
    // With the predicate, the wait returns at once when no link is open and ignores spurious
    // wake-ups.
    return countChanged_.wait_for(lock, timeout, [this] { return openLinks_ == 0; });
}

void SocketServer::startAccept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
        // The listener was closed by stop() or a failed open, so the chain ends here without
        // re-arming.
        if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            Log::mPrintlog("[SocketServer] accept failed: " + ec.message());
            // With a fixed 100 ms between tries, a persistent error costs about ten accepts a
            // second.
            retryTimer_.expires_after(100ms);
            retryTimer_.async_wait([this](const boost::system::error_code& waitError) {
                // The acceptor is checked again because stop() may have closed it during the
                // delay.
                if (!waitError && acceptor_.is_open()) startAccept();
            });
            return;
        }
        onAccept(std::move(socket));
        startAccept();
    });
}

void SocketServer::onAccept(boost::asio::ip::tcp::socket socket) {
    // The link limits incoming frame bodies to phoneFrameMaxBody bytes.
    auto link = std::make_shared<PhoneLink>(std::move(socket), config_.phoneFrameMaxBody);
    Log::mPrintlog("[SocketServer]Request Conn Comming,Client " + link->peerAddress() + ": " +
                     std::to_string(link->peerPort()) + " success connect: " + link->localAddress() + ": " +
                     std::to_string(link->localPort()) + " \n");
    const std::size_t maxLinks = config_.phoneServerMaxLinks;
    // E.g. with phoneServerMaxLinks 4 and four links open, a fifth is shut at once without reading
    // a frame; a limit of 0 refuses every link.
    if (links_.size() >= maxLinks) {
        Log::mPrintlog("[SocketServer] " + link->peerAddress() + " refused: " + std::to_string(links_.size()) +
                         " links are open already");
        link->shut();
        return;
    }
    links_.insert(link);
    {
        std::lock_guard<std::mutex> lock(countMutex_);
        // Updated right after the insert, so a stop() on another thread counts this link before
        // its handler starts.
        openLinks_ = links_.size();
    }
    // The completion handler runs whether handleLink returns or throws, and its copy of `link`
    // keeps the link alive until linkEnded() has erased it.
    boost::asio::co_spawn(loop_.executor(), handleLink(link), [this, link](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                Log::mPrintlog(std::string("[SocketServer] link handler failed: ") + e.what());
            }
        }
        linkEnded(link);
    });
}

void SocketServer::linkEnded(const std::shared_ptr<PhoneLink>& link) {
    // Shut again so that a handler that returned normally also leaves the socket closed.
    link->shut();
    links_.erase(link);
    // Notified under the lock: a stop() waiting for this may destroy the server right after.
    std::lock_guard<std::mutex> lock(countMutex_);
    openLinks_ = links_.size();
    // Wakes waitForNoLinks(), which checks openLinks_ == 0.
    countChanged_.notify_all();
}

boost::asio::awaitable<void> SocketServer::handleLink(std::shared_ptr<PhoneLink> link) {
    // The deadline is fixed from the moment reading starts, so the phone has phoneLinkReadTimeout
    // in all to send its whole first frame.
    const auto readTimeout = config_.phoneLinkReadTimeout;
    Bytes frame;
    // The phone speaks first; no attempt holds a lease before its request is read.
    PhoneExchange exchange(*link, loop_.executor(), nullptr);
    switch (co_await exchange.receive(frame, PhoneLink::Clock::now() + readTimeout)) {
    case PhoneExchange::Outcome::Done: {
        const std::string body = phoneFrameBody(frame);
        // A body that is not UTF-8 is dropped without any answer to the phone.
        if (!text::isValidUtf8(body)) {
            Log::mPrintlog("[SocketServer] didRead delegate, message from " + link->peerAddress() +
                             " is not UTF-8, dropped");
        } else {
            Log::mPrintlog("[SocketServer] didRead delegate,Recv message from phone: " + body);
            if (auto request = PhoneConnectRequest::parse(body)) {
                // Awaited so the link stays open until the request is handled; the shared_ptr held
                // here keeps the PhoneLink passed by reference alive.
                co_await handleRequest(*link, std::move(*request));
            } else {
                Log::mPrintlog("[SocketServer] message from " + link->peerAddress() +
                                 " is not a connection request, dropped");
            }
        }
        break;
    }
    case PhoneExchange::Outcome::TimedOut:
        Log::mPrintlog("[SocketServer] " + link->peerAddress() + " sent no request within " +
                         std::to_string(readTimeout.count()) + " ms, link closed");
        break;
    case PhoneExchange::Outcome::Closed:
        Log::mPrintlog("[SocketServer] " + link->peerAddress() + " closed the link without a request");
        break;
    case PhoneExchange::Outcome::Shut:
    case PhoneExchange::Outcome::Failed:
    // These endings are not logged here.
    case PhoneExchange::Outcome::Cancelled:
        break;
    }
}

boost::asio::awaitable<void> SocketServer::handleRequest(PhoneLink& link, PhoneConnectRequest request) {
    // Captures the link by reference; that reference stays valid because handleLink keeps the link
    // alive until handleRequest returns.
    const LaunchService::SendTcp send = [this, &link](ConnectTag tag, serviceId id) { return sendTcp(link, tag, id); };
    const std::string ip = link.peerAddress();
    const std::string localIp = link.localAddress();
    // The request's service id is compared as text with the raw value of each known service.
    if (request.serviceId == rawValue(serviceId::pcsuiteId)) {
        // Held for the whole hand-over; the slot is free again however it ends.
        auto lease = arbiter_.tryAcquire(ConnectionArbiter::Kind::PhoneInitiated);
        if (!lease) {
            // Chooses between the different-device and same-device busy answers by comparing the
            // device type of the slot's holder with the request's.
            const ConnectTag tag = busyAnswerFor(
                arbiter_.deviceType(ConnectionArbiter::Kind::PhoneInitiated), request.deviceType);
            if (tag == ConnectTag::DIFFDEVICEBUSY) {
                Log::mPrintlog(
                    "[SocketServer] now connecting another different type device, send different device busy");
            } else {
                Log::mPrintlog("[SocketServer] now connecting another same type device, notify remote busy");
            }
            co_await sendTcp(link, tag, serviceId::pcsuiteId);
            co_return;
        }
        // Records the device type on the held slot so that later busy answers can compare against
        // it.
        lease.setDeviceType(request.deviceType);
        co_await launch_.launchService(ip, localIp, AppSource::pcsuite, std::move(request), send);
    } else if (request.serviceId == rawValue(serviceId::shareId)) {
        // Share requests take no arbiter slot, so several can be handled at once.
        co_await launch_.launchService(ip, localIp, AppSource::kesuShare, std::move(request), send);
    } else {
        // An unknown service id gets no answer; the link ends when the handler returns.
        Log::mPrintlog("[SocketServer] unknown service_id \"" + request.serviceId + "\" from " + ip +
                         ", request dropped");
    }
}

boost::asio::awaitable<bool> SocketServer::sendTcp(PhoneLink& link, ConnectTag tag, serviceId id) {
    // Built on every call, so each answer reflects the current system and account values.
    const std::string text = json::pretty(connectAnswerBody(system_, account_, tag, id));
    Log::mPrintlog("[SendTCP] the message to send is : " + text);
    std::string error;
    // The write deadline starts when this answer is sent, not when the link was accepted.
    const auto deadline = PhoneLink::Clock::now() + config_.phoneAnswerWriteTimeout;
    if (!co_await link.writeAll(buildPhoneFrame(text), deadline, error)) {
        Log::mPrintlog("[SendTCP] the answer could not be sent to " + link.peerAddress() + ": " + error);
        co_return false;
    }
    co_return true;
}

}  // namespace kesu
