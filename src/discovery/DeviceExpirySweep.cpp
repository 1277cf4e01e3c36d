#include "discovery/DeviceExpirySweep.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "core/EventLoop.h"

namespace kesu {

// The sweep's timer and state, shared with the timer's handler and the table's listener.
// Loop only, except for the construction.
struct DeviceExpirySweep::Sweep : std::enable_shared_from_this<Sweep> {
    Sweep(boost::asio::io_context& io, DeviceTable& t, std::chrono::milliseconds p)
        : timer(io), table(t), period(std::max(p, std::chrono::milliseconds(1))) {}

    void sweep() {
        if (stopped) return;
        table.sweep();
        schedule();
    }
    // The next sweep: at the next expiry (at most one period away), none for an empty table.
    void schedule() {
        const auto next = table.nextExpiry();
        if (!next) {
            armed = false;
            return;
        }
        // An entry exactly at the expiry stays: wake just after it.
        const auto untilExpiry =
            std::chrono::ceil<std::chrono::milliseconds>(*next - table.clock().now()) + std::chrono::milliseconds(1);
        armed = true;
        const unsigned generation = ++generation_;
        timer.expires_after(std::clamp(untilExpiry, std::chrono::milliseconds(1), period));
        timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
            if (error || self->stopped || generation != self->generation_) return;
            self->sweep();
        });
    }
    // A device was added: an idle sweep starts again.
    void deviceAdded() {
        if (!stopped && !armed) schedule();
    }
    void stop() {
        stopped = true;
        ++generation_;
        timer.cancel();
    }

    boost::asio::steady_timer timer;
    DeviceTable& table;
    const std::chrono::milliseconds period;
    bool armed = false;
    bool stopped = false;
    unsigned generation_ = 0;
};

DeviceExpirySweep::DeviceExpirySweep(EventLoop& loop, DeviceTable& table) : loop_(loop), table_(table) {}

DeviceExpirySweep::~DeviceExpirySweep() { stop(); }

void DeviceExpirySweep::start(std::chrono::milliseconds period) {
    if (sweep_) return;
    sweep_ = std::make_shared<Sweep>(loop_.context(), table_, period);
    added_ = table_.changes().subscribe([sweep = sweep_](const DeviceTableChange& change) {
        if (!change.added.empty()) sweep->deviceAdded();
    });
    boost::asio::post(sweep_->timer.get_executor(), [sweep = sweep_] { sweep->sweep(); });
}

void DeviceExpirySweep::sweepNow() {
    if (!sweep_) return;
    boost::asio::post(sweep_->timer.get_executor(), [sweep = sweep_] { sweep->sweep(); });
}

void DeviceExpirySweep::stop() {
    if (!sweep_) return;
    added_.disconnect();
    loop_.call([sweep = sweep_] { sweep->stop(); });
    sweep_.reset();
}

}  // namespace kesu
