/*
 * Implements the outcome waiter, the map of one waiter per device, the subscriber that tears down
 * an entry whose link ended, and the publisher that feeds it. A waiter's notify stores the outcome
 * and sets its flag under the mutex, then wakes the condition; wait uses the flag as its condition
 * and then reads the stored outcome. The result map forwards a notice to the device's waiter while
 * holding its own lock. The publisher calls the built-in abnormal subscriber first. It then calls
 * a copy of the other subscribers, taken under its mutex.
 */
#include "preconnect/PreConnectionStatus.h"

#include <algorithm>
#include <functional>

#include "core/Log.h"
#include "preconnect/DeviceWaitForPreConnectManager.h"

namespace kesu {

bool PreconnectObserver::notify(const std::string& data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data_ = data;
        // The flag is raised while data_ is already written under the same lock, so a reader that
        // sees it true then gets this outcome from getData.
        notifyInvoked_.store(true, std::memory_order_release);
    }
    // The wake-up happens outside the lock; a second notify overwrites the data and wakes again.
    notified_.notifyAll();
    return true;
}

std::string PreconnectObserver::getData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

boost::asio::awaitable<std::string> PreconnectObserver::wait(std::chrono::milliseconds timeout) {
    // The flag is the wait's condition, so the result depends on whether an outcome was stored,
    // not on the wake-up alone.
    std::function<bool()> invoked = [this] { return isInvoked(); };
    // A timeout yields the empty string, which callers can tell apart from the "success" and
    // "failed" outcomes.
    if (!co_await notified_.waitUntil(std::chrono::steady_clock::now() + timeout, std::move(invoked)))
        co_return std::string();
    co_return getData();
}

ReportPreconnectResult& ReportPreconnectResult::instance() {
    // Allocated once and never deleted, so the map stays usable during static destruction.
    static ReportPreconnectResult* report = new ReportPreconnectResult();
    return *report;
}

void ReportPreconnectResult::addReceiptMessageObserver(const std::string& deviceId,
                                                       std::shared_ptr<PreconnectObserver> observer) {
    std::lock_guard<std::mutex> lock(observersLock_);
    // A waiter already registered for the device is replaced, and its shared pointer is released
    // here.
    m_observer_[deviceId] = std::move(observer);
}

void ReportPreconnectResult::removeReceiptMessageObserver(const std::string& deviceId) {
    std::lock_guard<std::mutex> lock(observersLock_);
    m_observer_.erase(deviceId);
}

void ReportPreconnectResult::removeReceiptMessageObserver(const std::string& deviceId,
                                                          const std::shared_ptr<PreconnectObserver>& observer) {
    std::lock_guard<std::mutex> lock(observersLock_);
    auto it = m_observer_.find(deviceId);
    // A pointer comparison: a waiter that gave up does not remove a newer waiter registered for
    // the same device.
    if (it != m_observer_.end() && it->second == observer) m_observer_.erase(it);
}

bool ReportPreconnectResult::notify(const std::string& deviceId, const std::string& data) {
    std::lock_guard<std::mutex> lock(observersLock_);
    auto it = m_observer_.find(deviceId);
    if (it == m_observer_.end()) return false;
    // Runs under observersLock_, so a concurrent removal cannot drop the waiter mid-notice; the
    // waiter's notify takes only its own mutex.
    return it->second->notify(data);
}

bool PreConnectionAbnormalSubscriber::eventNotify(const std::string& id) {
    // Notices are handled one at a time, even those for different devices.
    std::lock_guard<std::mutex> lock(lock_);
    Log::mPrintlog(
        "[PreConnectionAbnormalSubscriber::eventNotify] PreConnectionAbnormalNotify, connection appear abnormal id is: " +
        id);
    DeviceWaitForPreConnectManager::Entry device;
    // An unknown id, for example one already removed, leaves nothing to tear down and returns
    // false.
    if (!registry_.lookupDevices(id, device)) return false;
    device->disconnectPreConnect();
    DeviceWaitForPreConnectManager::instance().notifyListChanged();
    return true;
}

PreConnectionStatusChangePublisher& PreConnectionStatusChangePublisher::instance() {
    // Built on first use with the manager's instance; like the result map, it is never destroyed.
    static PreConnectionStatusChangePublisher* publisher =
        new PreConnectionStatusChangePublisher(DeviceWaitForPreConnectManager::instance());
    return *publisher;
}

PreConnectionStatusChangePublisher::PreConnectionStatusChangePublisher(DeviceWaitForPreConnectManager& registry)
    : preConnectionAbnormalSubscriber_(std::make_shared<PreConnectionAbnormalSubscriber>(registry)) {}

void PreConnectionStatusChangePublisher::notifySubscribers(const std::string& data) {
    // Called outside mutex_ and before the others, so the entry is already torn down when other
    // listeners hear of it.
    preConnectionAbnormalSubscriber_->notify(data);
    std::vector<std::shared_ptr<IPreConnectionSubscriber>> others;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy, so subscribers are notified without the lock held and may add or remove
        // subscribers from inside notify.
        others = others_;
    }
    for (const auto& subscriber : others) subscriber->notify(data);
}

void PreConnectionStatusChangePublisher::addSubscriber(std::shared_ptr<IPreConnectionSubscriber> subscriber) {
    std::lock_guard<std::mutex> lock(mutex_);
    others_.push_back(std::move(subscriber));
}

void PreConnectionStatusChangePublisher::removeSubscriber(const std::shared_ptr<IPreConnectionSubscriber>& subscriber) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erases every occurrence of the pointer, so a subscriber added twice is removed entirely.
    others_.erase(std::remove(others_.begin(), others_.end(), subscriber), others_.end());
}

}  // namespace kesu
