/*
 * Keeps subscribers in a mutex-guarded vector in registration order and ignores a null subscriber.
 */
#include "events/EventPublisher.h"

#include <string>

#include "core/Log.h"

namespace kesu {

void EventPublisher::addObserver(std::shared_ptr<IEventSubscriber> observer) {
    if (!observer) return;
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(std::move(observer));
}

void EventPublisher::notifySubscribers(ServiceEvent event) {
    Log::mPrintlog(std::string("[EventPublisher::notifySubscribers] notifySubscribers event is: ") +
                     eventName(event));
    // Iterates a copy taken under the lock, so notify runs unlocked, and a subscriber added or
    // cleared meanwhile affects only later events.
    for (const auto& observer : observers()) observer->notify(event);
}

void EventPublisher::clearObservers() {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.clear();
}

std::vector<std::shared_ptr<IEventSubscriber>> EventPublisher::observers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_;
}

}  // namespace kesu
