/*
 * Watches a netlink route socket for link and IPv4 address notifications and, after a debounce
 * pause, runs a callback on the event loop. The constructor opens and binds the socket on the
 * calling thread, then posts the first asynchronous wait to the loop. Each readable event drains
 * every queued datagram, scans its messages with isChange, and starts at most one timer per burst.
 * The shared State is held by each pending handler's captured pointer, so a handler that completes
 * after the listener is destroyed still finds valid state. stop sets the atomic flag first and
 * then closes the descriptor and timer on the loop, and every handler checks that flag before
 * acting.
 */
#include "discovery/LinkChangeListener.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "core/EventLoop.h"
#include "core/Log.h"

namespace kesu {

namespace {

// Whether one netlink message tells of a link or address change worth an adapter check.
bool isChange(const nlmsghdr* message, std::size_t length) {
    // An added or removed address and a removed link always count. Any other type, such as
    // NLMSG_DONE or NLMSG_ERROR, never triggers a check.
    switch (message->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_DELLINK:
            return true;
        case RTM_NEWLINK: {
            // Wireless drivers report scans and the like as a link message carrying only a
            // wireless event: no link state changed.
            if (length < NLMSG_LENGTH(sizeof(ifinfomsg))) return true;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
            // `left` is the number of attribute bytes after the header. RTA_OK ends the scan once
            // fewer than one whole attribute remain.
            int left = static_cast<int>(length - NLMSG_LENGTH(sizeof(ifinfomsg)));
            for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, left);
                 attribute = RTA_NEXT(attribute, left)) {
                if (attribute->rta_type == IFLA_WIRELESS) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

struct LinkChangeListener::State : std::enable_shared_from_this<State> {
    State(boost::asio::io_context& io, std::function<void()> callback, std::chrono::milliseconds wait)
        : descriptor(io), timer(io), onChange(std::move(callback)), debounce(wait) {}

    // Loop only from here on.
    void await() {
        descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) { self->onReadable(error); });
    }

    void onReadable(const boost::system::error_code& error) {
        // Closing the descriptor in shut completes the pending wait with operation_aborted. The
        // flag covers a wait that had already completed before stop ran.
        if (stopped.load() || error == boost::asio::error::operation_aborted) return;
        if (error) {
            Log::mPrintlog("[LinkChangeListener] wait failed: " + error.message() + ", listening stops");
            return;
        }
        bool changed = false;
        for (;;) {
            // The non-blocking receive loops until EAGAIN, so one wake-up consumes a whole burst
            // of queued datagrams.
            const ssize_t n = ::recv(descriptor.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == ENOBUFS) {  // notifications were lost: something changed
                    changed = true;
                    continue;
                }
                Log::mPrintlog("[LinkChangeListener] receive failed: " + std::system_category().message(errno) +
                                 ", listening stops");
                return;
            }
            int left = static_cast<int>(n);
            // NLMSG_NEXT lowers `left` by each message's aligned length. NLMSG_OK stops at a
            // truncated or malformed trailing message.
            for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
                 message = NLMSG_NEXT(message, left)) {
                if (isChange(message, message->nlmsg_len)) changed = true;
            }
        }
        // While a timer is pending, later changes add nothing, because the single callback after
        // the pause covers them. For example, with a 300 ms debounce, changes at 0 ms and 200 ms
        // give one callback at about 300 ms.
        if (changed && !armed) {
            armed = true;
            timer.expires_after(debounce);
            timer.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
                // The flag is cleared even on cancellation or error, so the next change after this
                // can arm a new timer.
                self->armed = false;
                if (e || self->stopped.load()) return;
                // Exceptions are caught here so that a failing adapter check does not escape into
                // the event loop.
                try {
                    self->onChange();
                } catch (const std::exception& ex) {
                    Log::mPrintlog(std::string("[LinkChangeListener] change handling failed: ") + ex.what());
                }
            });
        }
        // The wait is re-armed only after a successful drain. The error paths above return first,
        // so a failed wait or receive ends listening for good.
        await();
    }

    // Runs on the loop, where the descriptor and timer are used. Clearing onChange releases
    // whatever the callback captured, even while handlers still hold the State.
    void shut() {
        boost::system::error_code ignored;
        timer.cancel();
        descriptor.close(ignored);
        onChange = nullptr;
    }

    boost::asio::posix::stream_descriptor descriptor;
    boost::asio::steady_timer timer;
    std::function<void()> onChange;
    const std::chrono::milliseconds debounce;
    std::vector<char> buffer = std::vector<char>(32 * 1024);  // loop only
    bool armed = false;                                        // loop only
    std::atomic<bool> stopped{false};
};

LinkChangeListener::LinkChangeListener(EventLoop& loop, std::function<void()> onChange,
                                       std::chrono::milliseconds debounce)
    : loop_(loop), state_(std::make_shared<State>(loop.context(), std::move(onChange), debounce)) {
    // The socket is non-blocking, matching the drain in onReadable.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Only the link and IPv4 address groups are joined, so IPv6 address changes are not reported.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    // On failure the listener stays constructed but stopped: listening() returns false, and stop()
    // returns at once without touching the loop.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        Log::mPrintlog("[LinkChangeListener] network change notifications unavailable: " +
                         std::system_category().message(errno));
        if (fd >= 0) ::close(fd);
        state_->stopped.store(true);
        return;
    }
    state_->descriptor.assign(fd);
    // The first wait is posted rather than started here. The flag check skips it if stop ran
    // before the loop reached it.
    boost::asio::post(loop.context(), [state = state_] {
        if (!state->stopped.load()) state->await();
    });
}

LinkChangeListener::~LinkChangeListener() { stop(); }

bool LinkChangeListener::listening() const { return !state_->stopped.load(); }

void LinkChangeListener::stop() {
    // The exchange makes stop idempotent, so the destructor's call after an explicit stop does
    // nothing.
    if (state_->stopped.exchange(true)) return;
    loop_.call([state = state_] { state->shut(); });
}

}  // namespace kesu
