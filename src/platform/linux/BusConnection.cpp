/*
 * Drives an sd-bus connection from a Boost.Asio io_context. serve() lets sd-bus process everything
 * queued; then watch() asks sd-bus which descriptor events and which deadline it waits for, and
 * arms descriptor waits and a timer whose completions call serve() again. Every pending completion
 * holds a shared reference, so the connection lives until its handlers have finished. A close()
 * asked for while sd-bus is inside a handler is deferred through the serving_ and closing_ flags
 * until the processing loop returns. A failure closes the connection first and then runs the lost
 * callback once.
 */
#include "platform/linux/BusConnection.h"

#include <poll.h>
#include <time.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstring>

namespace kesu {

namespace {

// sd-bus reports errors as negative errno values, so the sign is flipped before lookup:
// -ECONNREFUSED becomes the text for ECONNREFUSED.
std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

std::uint64_t monotonicMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Microseconds on CLOCK_MONOTONIC, the unit and clock of sd_bus_get_timeout's absolute
    // deadline: 2 s and 500000000 ns give 2500000.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// The bus's descriptor (owned by sd-bus: released, never closed, here) and the timer of its
// next time-out. The steady clock is CLOCK_MONOTONIC, the clock of sd-bus's time-outs.
struct BusConnection::Watch {
    Watch(boost::asio::io_context& io, int fd) : descriptor(io, fd), timer(io) {}
    boost::asio::posix::stream_descriptor descriptor;
    boost::asio::steady_timer timer;
    bool reading = false;
    bool writing = false;
};

std::shared_ptr<BusConnection> BusConnection::open(boost::asio::io_context& io, const std::string& address,
                                                   std::chrono::milliseconds callTimeout, std::string& error) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0) {
        if ((r = sd_bus_set_address(bus, address.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0)
            r = sd_bus_start(bus);
    }
    // Milliseconds become the microseconds sd-bus takes: 25000 ms gives 25000000.
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(callTimeout.count()) * 1000u);
    const int fd = r >= 0 ? sd_bus_get_fd(bus) : r;
    // A negative descriptor counts as a failure too, and its own value names the error when every
    // earlier step succeeded.
    if (r < 0 || fd < 0) {
        error = errnoText(r < 0 ? r : fd);
        sd_bus_close_unref(bus);
        return nullptr;
    }
    // The constructor is private, so make_shared cannot reach it; shared ownership is needed for
    // shared_from_this in serve and watch.
    std::shared_ptr<BusConnection> connection(new BusConnection(bus));
    connection->watch_ = std::make_unique<Watch>(io, fd);
    return connection;
}

BusConnection::BusConnection(sd_bus* bus) : bus_(bus) {}

BusConnection::~BusConnection() { closeNow(); }

void BusConnection::serve() {
    // Guards against re-entry: a serve() called from a handler of this connection returns at once,
    // and the outer loop keeps draining.
    if (!bus_ || serving_) return;
    const auto self = shared_from_this();  // a handler may drop the owner's reference
    serving_ = true;
    int r = 0;
    // sd_bus_process returns a positive value while it did work and 0 when the queue is empty;
    // closing_ is checked each round, so a close() from a handler stops the loop.
    while (!closing_ && (r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    serving_ = false;
    // Carries out the close that close() deferred while sd-bus was in the loop above.
    if (closing_) {
        closeNow();
        return;
    }
    if (r < 0) {
        fail("connection failed: " + errnoText(r));
        return;
    }
    // Waits are re-armed only once the queue is drained, since sd_bus_get_events depends on what
    // is still queued.
    watch();
}

void BusConnection::watch() {
    const int events = sd_bus_get_events(bus_);
    if (events < 0) {
        fail("connection closed: " + errnoText(events));
        return;
    }
    auto self = shared_from_this();
    // Builds a completion handler for one flag (a pointer to a member of Watch), so reading and
    // writing share one lambda. It clears the flag so the next watch() can re-arm that wait. A
    // cancelled wait completes with an error and does not serve. A null watch_ means the
    // connection is already closed.
    auto wake = [self](bool Watch::*flag) {
        return [self, flag](const boost::system::error_code& error) {
            if (!self->watch_) return;
            self->watch_.get()->*flag = false;
            if (!error) self->serve();
        };
    };
    // The flags keep a second wait of the same kind from being stacked while one is pending.
    if ((events & POLLIN) && !watch_->reading) {
        watch_->reading = true;
        watch_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read, wake(&Watch::reading));
    }
    if ((events & POLLOUT) && !watch_->writing) {
        watch_->writing = true;
        watch_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_write, wake(&Watch::writing));
    }
    std::uint64_t until = UINT64_MAX;
    // With no deadline the timer is cancelled; its pending wait then completes with an error and
    // does nothing.
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) {
        watch_->timer.cancel();
        return;
    }
    const std::uint64_t now = monotonicMicros();
    // A deadline already past gives a zero delay: until 5000000 and now 5200000 fire on the loop's
    // next turn.
    watch_->timer.expires_after(std::chrono::microseconds(until > now ? until - now : 0));
    // expires_after cancelled any earlier wait, which completes with an error, so only this
    // handler serves.
    watch_->timer.async_wait([self](const boost::system::error_code& error) {
        if (!error) self->serve();
    });
}

void BusConnection::fail(const std::string& why) {
    // Keeps this object alive until `lost` has returned, since the callback may drop the owner's
    // last reference.
    const auto self = shared_from_this();
    // Moved out before closeNow clears lost_, so it still runs, and runs exactly once.
    auto lost = std::move(lost_);
    closeNow();
    if (lost) lost(why);
}

void BusConnection::close() {
    if (serving_) {
        closing_ = true;  // sd-bus is inside a handler: close once it has returned
        return;
    }
    closeNow();
}

void BusConnection::closeNow() {
    // closing_ makes a serve() loop in progress stop; with bus_ cleared below, any later serve()
    // returns at once.
    closing_ = true;
    lost_ = nullptr;
    if (watch_) {
        boost::system::error_code ignored;
        watch_->timer.cancel();
        watch_->descriptor.cancel(ignored);
        // Released so that Asio never closes the descriptor; sd_bus_close_unref below closes it.
        watch_->descriptor.release();  // sd-bus closes its own descriptor
        watch_.reset();
    }
    // sd_bus_close_unref returns null, so bus_ is cleared and a second closeNow (for example from
    // the destructor) does nothing.
    if (bus_) bus_ = sd_bus_close_unref(bus_);
}

}  // namespace kesu
