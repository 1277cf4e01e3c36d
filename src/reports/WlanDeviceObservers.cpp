/*
 * Decides when the LAN list is reported again. WlanDetectedDeviceCompare checks each announcement
 * before it is stored, and WlanDeviceDelete runs a timer-driven expiry sweep on the event loop;
 * both wake the reporters in their WlanReportObservers list. The timer handlers keep the shared
 * Sweep alive, while the table's hook holds it weakly and posts to the loop, so sweep state is
 * touched on the loop alone.
 */
#include "reports/WlanDeviceObservers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <functional>

#include "core/EventLoop.h"
#include "discovery/SsdpDeviceManager.h"
#include "reports/DeviceListReporter.h"

namespace kesu {

// ---- WlanReportObservers --------------------------------------------------------------------

void WlanReportObservers::addObserver(std::shared_ptr<WlanReportDevices> observer) {
    // A null observer is ignored; the same observer added twice is notified twice, and
    // removeObserver drops every copy.
    if (!observer) return;
    std::lock_guard<std::mutex> guard(lock_);
    m_observer.push_back(std::move(observer));
}

void WlanReportObservers::removeObserver(const std::shared_ptr<WlanReportDevices>& observer) {
    std::lock_guard<std::mutex> guard(lock_);
    std::erase(m_observer, observer);
}

void WlanReportObservers::notifySubscribers() {
    std::vector<std::shared_ptr<WlanReportDevices>> observers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Copying under the lock lets notify() run unlocked, so an observer may add or remove
        // observers without deadlocking.
        observers = m_observer;
    }
    for (const auto& observer : observers) observer->notify();
}

// ---- WlanDetectedDeviceCompare --------------------------------------------------------------

WlanDetectedDeviceCompare& WlanDetectedDeviceCompare::instance() {
    // Allocated and never deleted, so its destructor, and the unregistering from the manager,
    // never runs.
    static WlanDetectedDeviceCompare* compare = new WlanDetectedDeviceCompare(SsdpDeviceManager::instance());
    return *compare;
}

WlanDetectedDeviceCompare::WlanDetectedDeviceCompare(SsdpDeviceManager& manager) : manager_(manager) {
    hookToken_ = manager_.addChangeObserver([this](const SsdpDevice& device) { checkWhetherDeviceChange(device); });
}

WlanDetectedDeviceCompare::~WlanDetectedDeviceCompare() { manager_.removeChangeObserver(hookToken_); }

bool WlanDetectedDeviceCompare::checkWhetherDeviceChange(const SsdpDevice& device) {
    SsdpDevicePtr stored;
    const bool changed = !manager_.ssdpDeviceMap.lookup(device.deviceId, stored) || !stored ||
                         stored->account != device.account || stored->guide != device.guide ||
                         stored->openId != device.openId || stored->isOpenIdSame != device.isOpenIdSame;
    if (changed) notifySubscribers();
    return changed;
}

// ---- WlanDeviceDelete -----------------------------------------------------------------------

// The sweep's timer and state; shared with the table's change hook and the timer's handler.
// Loop only, except for the construction.
struct WlanDeviceDelete::Sweep : std::enable_shared_from_this<Sweep> {
    Sweep(boost::asio::io_context& io, SsdpDeviceManager& m, std::chrono::milliseconds p, std::function<void()> r)
        : timer(io), manager(m), period(std::max(p, std::chrono::milliseconds(1))), removed(std::move(r)) {}

    void sweep() {
        if (stopped) return;
        // removed is the owning WlanDeviceDelete's notifySubscribers; the next wait is scheduled
        // whether or not anything was removed.
        if (manager.deleteDevices()) removed();
        schedule();
    }
    // The next sweep: at the next expiry (at most one period away), none for an empty table.
    void schedule() {
        const auto next = manager.ssdpDeviceMap.nextExpiry();
        if (!next) {
            armed = false;
            return;
        }
        // An entry exactly at the expiry stays: wake just after it.
        const auto untilExpiry =
            std::chrono::ceil<std::chrono::milliseconds>(*next - manager.ssdpDeviceMap.clock().now()) + std::chrono::milliseconds(1);
        // Example: an expiry 2.3 ms away gives 3 + 1 = 4 ms; an expiry already past gives a
        // negative value that the clamp raises to 1 ms, and a distant one is cut to period.
        arm(std::clamp(untilExpiry, std::chrono::milliseconds(1), period));
    }
    void arm(std::chrono::milliseconds wait) {
        armed = true;
        // expires_after cancels the earlier wait, but its handler may already be queued; the
        // bumped generation makes that handler return without sweeping.
        const unsigned generation = ++generation_;
        timer.expires_after(wait);
        timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
            if (error || self->stopped || generation != self->generation_) return;
            self->sweep();
        });
    }
    // A device is about to be stored (the hook runs before the table changes, perhaps on
    // another thread): an idle sweep starts again. The table may still look empty here; the
    // device heard now expires one expiry from now, so the sweep looks again just after that.
    void deviceHeard() {
        if (stopped || armed) return;
        if (manager.ssdpDeviceMap.nextExpiry()) {
            schedule();
        } else {
            const auto untilExpiry =
                std::chrono::ceil<std::chrono::milliseconds>(manager.ssdpDeviceMap.expiry()) + std::chrono::milliseconds(1);
            arm(std::clamp(untilExpiry, std::chrono::milliseconds(1), period));
        }
    }
    void stop() {
        stopped = true;
        ++generation_;
        timer.cancel();
    }

    boost::asio::steady_timer timer;
    SsdpDeviceManager& manager;
    const std::chrono::milliseconds period;
    const std::function<void()> removed;
    bool armed = false;
    bool stopped = false;
    unsigned generation_ = 0;
};

WlanDeviceDelete::WlanDeviceDelete(EventLoop& loop) : WlanDeviceDelete(loop, SsdpDeviceManager::instance()) {}

WlanDeviceDelete::WlanDeviceDelete(EventLoop& loop, SsdpDeviceManager& manager) : loop_(loop), manager_(manager) {}

WlanDeviceDelete::~WlanDeviceDelete() { stop(); }

void WlanDeviceDelete::detectedToDelete(std::chrono::milliseconds period) {
    if (sweep_) return;
    // The callback captures this; the destructor's stop() sets stopped, after which sweep() no
    // longer calls it.
    sweep_ = std::make_shared<Sweep>(loop_.context(), manager_, period, [this] { notifySubscribers(); });
    std::weak_ptr<Sweep> weak = sweep_;
    // The hook may run on another thread, so it only posts deviceHeard to the loop; the weak
    // pointer keeps the manager's hook from holding the Sweep alive.
    hookToken_ = manager_.addChangeObserver([weak](const SsdpDevice&) {
        if (auto sweep = weak.lock()) boost::asio::post(sweep->timer.get_executor(), [sweep] { sweep->deviceHeard(); });
    });
    boost::asio::post(sweep_->timer.get_executor(), [sweep = sweep_] { sweep->sweep(); });
}

void WlanDeviceDelete::sweepNow() {
    if (!sweep_) return;
    boost::asio::post(sweep_->timer.get_executor(), [sweep = sweep_] { sweep->sweep(); });
}

void WlanDeviceDelete::stop() {
    if (!sweep_) return;
    // Removing the hook first means no new deviceHeard is posted; ones already posted find stopped
    // set and return. sweep_ stays set, so a later detectedToDelete does nothing.
    manager_.removeChangeObserver(hookToken_);
    loop_.call([sweep = sweep_] { sweep->stop(); });
}

}  // namespace kesu
